"""The study workflow's own code, one module per job or subject; the rules (rules/*.smk) only
orchestrate and hand each job to a module here (jobs.py).

  job, jobs     a job as the rules describe it; the jobs by name
  files         writing whole files, linking outputs into place, the one lock helper
  programs      every program a job starts, with the guard that ends it with its job; the
                tool's own rules as its record states them
  record        the tool's record (docs/record.md) and the overlay program's lines, read back
  numbers       the one number formatter of tables and pages
  snakemake_internals
                what the rules rely on in Snakemake beyond its interface (rules only)
  study/        the study check, the shard plan, the shard and gather jobs, a shard folder's
                layout and readers, the console log put back together, offsets.tsv, the turn
                search's orchestration, the closing messages
  slides/       whole-slide studies: opening slides (OpenSlide, DICOM), pixel sizes, the plan,
                rendering, level-0 geometry
  carrying/     transforms.json and the map between any two images of a run; annotations
                (GeoJSON) and CSV points carried by it (the aligned slides' job uses it too)
  pages/        index.html, the slide page, the offsets page and plot (Jinja2 templates)

Data flows one way: from the record and the overlay lines, through the study's readers, to the
pages; nothing here imports the rules, and only snakemake_internals imports Snakemake.
"""
