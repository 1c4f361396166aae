"""The study workflow's own code, one module per job or subject; the rules (rules/*.smk) only
orchestrate and hand each job to a module here (jobs.py).

  job, jobs     a job as the rules describe it; the jobs by name
  files         writing whole files, linking outputs into place, locks
  record        the tool's record (docs/record.md) and the overlay program's lines, read back
  study/        the study check, the shard plan, the shard and gather jobs, the console log put
                back together, offsets.tsv, the turn search's orchestration
  slides/       whole-slide studies: opening slides (OpenSlide, DICOM), pixel sizes, the plan,
                rendering, level-0 geometry
  pages/        index.html, the slide page, the offsets page and plot

Data flows one way: from the record and the overlay lines, through the study's readers, to the
pages; nothing here imports the rules or Snakemake.
"""
