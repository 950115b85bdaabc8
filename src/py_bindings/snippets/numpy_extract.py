
import numpy as np
from morvane._core import translator


def extract(result, energies, timing, env):
    if (type(result) is np.ndarray and result.ndim == 2 and result.dtype.kind in 'iu'
            and result.dtype.isnative and result.shape[0] > 0 and result.shape[1] >= 64):
        # np.unique(result, return_index=True, return_counts=True, axis=0) of
        # an integer table, without its copies of the table: the rows are
        # sorted stably by their values column after column, a few columns
        # at a time and only among rows equal so far. Keys are the values
        # as big-endian unsigned bytes (sign bit flipped), ordered as numbers.
        n, m = result.shape
        size = result.dtype.itemsize
        as_unsigned = np.dtype(f'u{size}')
        big = as_unsigned.newbyteorder('>')
        flip = as_unsigned.type(1 << (8 * size - 1) if result.dtype.kind == 'i' else 0)
        groups, todo = [], [(list(range(n)), 0, 64)]
        while todo:
            rows, c0, width = todo.pop()
            if len(rows) == 1 or c0 >= m:
                groups.append(rows)
                continue
            width = min(width, max(64, (1 << 25) // (len(rows) * size)))
            c1 = min(m, c0 + width)
            keys = (result[rows, c0:c1].view(as_unsigned) ^ flip).astype(big).tobytes()
            step = (c1 - c0) * size
            keys = [keys[k * step:(k + 1) * step] for k in range(len(rows))]
            order = sorted(range(len(rows)), key=keys.__getitem__)
            runs, start = [], 0
            for k in range(1, len(order) + 1):
                if k == len(order) or keys[order[k]] != keys[order[start]]:
                    runs.append([rows[i] for i in order[start:k]])
                    start = k
            todo.extend((run, c1, width * 4) for run in reversed(runs))
        first = np.array([g[0] for g in groups], dtype=np.intp)
        num_occ = np.array([len(g) for g in groups], dtype=np.intp)
        # the table over a bytearray: ordinary pages, which a first write
        # faults in faster than the huge pages numpy asks for its own arrays
        sol_agg = np.frombuffer(bytearray(len(groups) * m * 8), dtype=np.float64).reshape(len(groups), m)
        step = max(1, (1 << 23) // (m * size))
        for r in range(0, len(groups), step):
            sol_agg[r:r + step] = result[first[r:r + step]]
        indices = first.astype(np.uint64, order='C')
        num_occ = num_occ.astype(np.uint64, order='C')
    else:
        (sol_agg, indices, num_occ) = np.unique(result, return_index=True, return_counts=True, axis=0)
        sol_agg = sol_agg.astype(np.float64, order='C')
        indices = indices.astype(np.uint64, order='C')
        num_occ = num_occ.astype(np.uint64, order='C')
    energies = energies.astype(np.float64, order='C')
    return translator.AwsTranslator.translate(sol_agg, indices, num_occ, energies, timing, env)
