"""Counting the attribute reads a call makes of the modules it involves.

`counting(*modules)` turns each given module (and, with `children=True`, every submodule under it)
into an instance of a subclass of its own class whose `__getattribute__` records each name read,
for as long as the `with` block lasts; the instances are given back their own classes at its end.
Reads made through the class (an override looked up on the type) and reads of the instance's
dictionary from C++ do not go through `__getattribute__` and are not counted; `__dict__` read by
name is.
"""
import collections
import contextlib

import torch

_subclasses = {}


def _counting_class(cls):
    made = _subclasses.get(cls)
    if made is None:
        def __getattribute__(self, name):
            reads = object.__getattribute__(self, "__dict__").get("_counted_reads")
            if reads is not None:
                reads[name] += 1
            return super(made, self).__getattribute__(name)

        made = type(cls.__name__, (cls,), {"__getattribute__": __getattribute__, "__module__": cls.__module__})
        _subclasses[cls] = made
    return made


class Reads:
    """The names read of each counted instance during the `with` block, as Counters."""

    def __init__(self, instances):
        self.by_instance = {id(m): collections.Counter() for m in instances}
        self._labels = {}

    def of(self, module):
        return self.by_instance[id(module)]

    def total(self):
        return sum(sum(c.values()) for c in self.by_instance.values())

    def repeated(self, module=None):
        """{name: count} of the names read more than once (of one instance, or of any)."""
        counters = [self.of(module)] if module is not None else self.by_instance.values()
        out = {}
        for c in counters:
            for name, n in c.items():
                if n > 1:
                    out[name] = max(out.get(name, 0), n)
        return out


@contextlib.contextmanager
def counting(*modules, children=True):
    instances = []
    for m in modules:
        for sub in (m.modules() if children and isinstance(m, torch.nn.Module) else [m]):
            if all(sub is not seen for seen in instances):
                instances.append(sub)
    reads = Reads(instances)
    classes = [type(m) for m in instances]
    for m in instances:
        m.__class__ = _counting_class(type(m))
        object.__getattribute__(m, "__dict__")["_counted_reads"] = reads.of(m)
    try:
        yield reads
    finally:
        for m, cls in zip(instances, classes):
            object.__getattribute__(m, "__dict__").pop("_counted_reads", None)
            m.__class__ = cls
