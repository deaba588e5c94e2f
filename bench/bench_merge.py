"""merge_two_dicts against plain-Python merges of the same semantics.

Data: two nested count maps with 1,000 top-level keys, three levels deep
(1,000 x 5 x 4 leaf counts), half of the keys shared at every level.
"""
import random
import timeit

import numpy as np

from kestrava.common.utils.mapping_summer import merge_two_dicts


def py_merge_literal(dict1, dict2):
    # the merge written out directly: numeric test through numpy for every value
    new_dict = dict1.copy()
    for k, v in dict2.items():
        if k in dict1 and isinstance(dict1[k], dict):
            new_dict[k] = py_merge_literal(dict1[k], dict2[k])
        elif k in dict1 and np.issubdtype(type(dict1[k]), np.number):
            new_dict[k] = dict1[k] + dict2[k]
        else:
            new_dict[k] = dict2[k]
    return new_dict


_PLAIN_NUMBERS = (int, float, complex)
_PLAIN_OTHER = (bool, str, type(None), list, tuple, bytes)


def py_merge_tuned(dict1, dict2):
    # plain kinds answered directly, numpy asked only for other kinds
    new_dict = dict1.copy()
    for k, v in dict2.items():
        if k in dict1:
            a = dict1[k]
            t = type(a)
            if isinstance(a, dict):
                new_dict[k] = py_merge_tuned(a, v)
                continue
            if t in _PLAIN_NUMBERS or (t not in _PLAIN_OTHER and np.issubdtype(t, np.number)):
                new_dict[k] = a + v
                continue
        new_dict[k] = v
    return new_dict


def make(seed):
    rnd = random.Random(seed)
    keys = [f"k{i}" for i in range(1500)]
    out = {}
    for top in rnd.sample(keys, 1000):
        out[top] = {
            f"m{j}": {f"c{c}": rnd.randint(0, 1000) for c in rnd.sample(range(8), 4)}
            for j in rnd.sample(range(10), 5)
        }
    return out


def best_of(fns, a, b, rounds=15):
    # rounds interleave the contenders so load changes hit all of them alike
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, (fn, number) in enumerate(fns):
            best[i] = min(best[i], timeit.timeit(lambda: fn(a, b), number=number) / number)
    return best


def main():
    a, b = make(1), make(2)
    ref = py_merge_literal(a, b)
    assert merge_two_dicts(a, b) == ref == py_merge_tuned(a, b)
    native, literal, tuned = best_of([(merge_two_dicts, 20), (py_merge_literal, 5), (py_merge_tuned, 10)], a, b)
    print(f"merge_two_dicts (native):         {native * 1e3:8.3f} ms")
    print(f"plain Python, numpy number test:  {literal * 1e3:8.3f} ms   ratio {literal / native:6.1f}x")
    print(f"plain Python, plain kinds first:  {tuned * 1e3:8.3f} ms   ratio {tuned / native:6.1f}x")


if __name__ == "__main__":
    main()
