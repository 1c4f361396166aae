"""Carrying points, annotations and slides from one image of a study to another: the transforms
of a run as data (transforms.json), the matrices they are made of, GeoJSON annotations carried
by them, and a CSV of points mapped by them. Every carrier uses `transforms.between`, so the
annotations, the point command and the aligned slides agree on every point."""
