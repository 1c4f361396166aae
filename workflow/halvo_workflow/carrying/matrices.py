"""3 x 3 matrices of plane transforms on points (x, y, 1): x = column, y = row, in continuous
pixel coordinates (pixel i covers [i, i + 1), origin at the top-left corner). Lists of lists, so
that they go into JSON as they are."""

import math

IDENTITY = ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0))


def affine(a, b, c, d, e, f):
    """x' = a x + b y + c, y' = d x + e y + f."""
    return [[float(a), float(b), float(c)], [float(d), float(e), float(f)], [0.0, 0.0, 1.0]]


def through_points(carry):
    """The affine map that `carry` ((x, y) -> (x', y'), itself affine) is, from three points."""
    origin, right, down = carry((0.0, 0.0)), carry((1.0, 0.0)), carry((0.0, 1.0))
    return affine(right[0] - origin[0], down[0] - origin[0], origin[0],
                  right[1] - origin[1], down[1] - origin[1], origin[1])


def compose(after, before):
    """The map that applies `before`, then `after`."""
    return [[sum(after[i][k] * before[k][j] for k in range(3)) for j in range(3)]
            for i in range(3)]


def invert(matrix):
    """The inverse of an affine matrix; ValueError when it has none."""
    (a, b, c), (d, e, f) = matrix[0], matrix[1]
    determinant = a * e - b * d
    if not math.isfinite(determinant) or abs(determinant) < 1e-12:
        raise ValueError("the transform cannot be inverted")
    ia, ib, id_, ie = e / determinant, -b / determinant, -d / determinant, a / determinant
    return affine(ia, ib, -(ia * c + ib * f), id_, ie, -(id_ * c + ie * f))


def scale(sx, sy):
    return affine(sx, 0.0, 0.0, 0.0, sy, 0.0)


def apply(matrix, x, y):
    return (matrix[0][0] * x + matrix[0][1] * y + matrix[0][2],
            matrix[1][0] * x + matrix[1][1] * y + matrix[1][2])


def rounded(matrix, digits=9):
    """The matrix with its entries rounded for the file (and -0.0 written as 0.0)."""
    return [[round(value, digits) + 0.0 for value in row] for row in matrix]


def largest_scale(matrix):
    """The most the map stretches a distance (its largest singular value)."""
    (a, b, _), (d, e, _) = matrix[0], matrix[1]
    p, q = a * a + b * b + d * d + e * e, a * e - b * d
    return math.sqrt((p + math.sqrt(max(p * p - 4 * q * q, 0.0))) / 2.0)
