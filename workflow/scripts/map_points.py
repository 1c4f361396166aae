#!/usr/bin/env python3
"""Maps a CSV of points (columns x, y: full-resolution pixels, a slide's level 0) from one image
of a study to another by the run's transforms.json:

  map_points.py RESULTS/transforms.json --from ihc_slides/cd3.svs --to fix_slides/he.svs \\
      points.csv > on_he.csv
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from halvo_workflow.carrying import points  # noqa: E402

if __name__ == "__main__":
    sys.exit(points.main(sys.argv[1:]))
