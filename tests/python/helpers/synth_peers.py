"""Peers of the surface pattern synthesis, written from its algorithm independently of the
library: `numpy_peer` computes like the array path, `plain_peer` like the plain path.
Both return the list of per-module patterns. The benchmark uses them too."""

import math

LIGHT_SPEED = 300000000.0
DEG = math.pi / 180


def _inputs(cfg):
    wave_len = LIGHT_SPEED / cfg["freq_hz"]
    d_i = cfg["incident"]["distance"]
    d_r = cfg["reflection"]["distance"]
    dx, dy = cfg["element_spacing"]
    mn = cfg["module_mn"]
    row_cnt, col_cnt = cfg["antenna_size"]
    gaps = cfg["edge_gap_size"]
    th_i, ph_i = cfg["incident"]["angle"]
    th_r, ph_r = cfg["reflection"]["angle"]
    return (wave_len, dx, dy, mn[0], mn[1], row_cnt, col_cnt, gaps,
            (d_i, th_i, ph_i), (d_r, th_r, ph_r))


def _axes(row_cnt, col_cnt, dx, dy):
    """Rounded x of each element column and y of each element row of one module."""
    x_shift = (col_cnt - 1) / 2 * dx
    y_shift = (row_cnt - 1) / 2 * dy
    xs = [round((p - 1) * dx - x_shift, 5) for p in range(1, col_cnt + 1)]
    ys = [round((q - 1) * dy - y_shift, 5) for q in range(1, row_cnt + 1)]
    return xs, ys


def _focal(d, theta, phi):
    t, p = theta * DEG, phi * DEG
    return (round(d * math.sin(t) * math.cos(p), 5), round(d * math.sin(t) * math.sin(p), 5),
            round(d * math.cos(t), 5))


def _states(delay):
    return [1 if 90 < d <= 270 else 0 for d in delay]


def plain_peer(cfg):
    wave_len, dx, dy, m, n, row_cnt, col_cnt, gaps, inc, ref = _inputs(cfg)
    xs, ys = _axes(row_cnt, col_cnt, dx, dy)
    grid = sorted(((x, y, 0) for x in xs for y in ys), key=lambda pt: (-pt[1], pt[0]))
    x_size = round((col_cnt - 1) * dx + (gaps[0] + gaps[1]) / 2, 5)
    y_size = round((row_cnt - 1) * dy + (gaps[2] + gaps[3]) / 2, 5)
    center_h, center_v = (m - 1) / 2, (n - 1) / 2
    position = []
    for v in range(n):
        for h in range(m):
            x_off, y_off = (h - center_h) * x_size, (center_v - v) * y_size
            for x, y, z in grid:
                position.append((round((x + x_off) * 0.001, 5), round((y + y_off) * 0.001, 5),
                                 round(z * 0.001, 5)))

    def phases(focal):
        f = _focal(*focal)
        ph = []
        for p in position:
            a, b, c = (round(f[0] - p[0], 5), round(f[1] - p[1], 5), round(f[2] - p[2], 5))
            ph.append(math.sqrt(a * a + b * b + c * c) / wave_len * 360)
        top = max(ph)
        return [x - top for x in ph]

    pi, pr = phases(inc), phases(ref)
    states = _states([(a + b) % 360 for a, b in zip(pi, pr)])
    sub = row_cnt * col_cnt
    return [[states[k * sub + r * col_cnt:k * sub + (r + 1) * col_cnt] for r in range(row_cnt)]
            for k in range(m * n)]


def numpy_peer(cfg, timing=None):
    """`timing`, a dict, receives the seconds spent turning the states into lists."""
    import time

    import numpy as np

    wave_len, dx, dy, m, n, row_cnt, col_cnt, gaps, inc, ref = _inputs(cfg)
    xs, ys = _axes(row_cnt, col_cnt, dx, dy)
    gx = np.repeat(np.array(xs, dtype=float), row_cnt)
    gy = np.tile(np.array(ys, dtype=float), col_cnt)
    order = np.lexsort((gx, -gy))
    sx, sy = gx[order], gy[order]
    x_size = (sx.max() - sx.min()) + (gaps[0] + gaps[1]) / 2
    y_size = (sy.max() - sy.min()) + (gaps[2] + gaps[3]) / 2
    center_h, center_v = (m - 1) / 2, (n - 1) / 2
    v, h = np.divmod(np.arange(m * n), m)
    x_off = (h - center_h) * x_size
    y_off = (center_v - v) * y_size
    px = ((sx[None, :] + x_off[:, None]) * 0.001).ravel()
    py = ((sy[None, :] + y_off[:, None]) * 0.001).ravel()
    pz = np.zeros_like(px)

    def phases(focal):
        f = _focal(*focal)
        d = np.sqrt((f[0] - px) ** 2 + (f[1] - py) ** 2 + (f[2] - pz) ** 2)
        ph = d / wave_len * 360
        return ph - ph.max()

    delay = np.mod(phases(inc) + phases(ref), 360)
    states = ((delay > 90) & (delay <= 270)).astype(float)
    start = time.perf_counter()
    out = states.astype(int).reshape(m * n, row_cnt, col_cnt).tolist()
    if timing is not None:
        timing["lists"] = time.perf_counter() - start
    return out
