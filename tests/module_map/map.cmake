# A map of three folders for the check's own test: upper uses middle, middle uses lower.
list(APPEND HALVO_FOLDERS lower middle upper)
set(HALVO_USES_lower "")
set(HALVO_USES_middle "lower")
set(HALVO_USES_upper "middle")
