"""The pages of a study: index.html, the slide page, the offsets page and plot."""
