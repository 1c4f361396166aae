"""The pages of a study: index.html, the slide page, the offsets page and plot, each laid out by
its template in templates/ (templating.py) from the values its module computes."""
