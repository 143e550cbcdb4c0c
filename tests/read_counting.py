"""Counting the attribute reads a call makes of the modules it involves.

`counting(*modules)` turns each given module (or other object) (and, with `children=True`, every submodule under it)
into an instance of a subclass of its own class whose `__getattribute__` records each name read,
for as long as the `with` block lasts; the instances are given back their own classes at its end.
Reads made through the class (an override looked up on the type) and reads of the instance's
dictionary from C++ do not go through `__getattribute__` and are not counted; `__dict__` read by
name is.

Reads that torch's own Python code makes are not the call's: those made inside nn.Module's
`__setattr__`, `__delattr__` and registration methods (which read the registries and the name
being assigned) are not counted, and `MODULE_CALL_NAMES` holds what `nn.Module.__call__` reads of
the module it calls on this version of torch (its hook dictionaries, `forward`, ...).
"""
import collections
import contextlib
import functools

import torch

_subclasses = {}
# nn.Module's methods whose reads of the module are torch's own.
_TORCH_OWN = ("__setattr__", "__delattr__", "register_buffer", "register_parameter", "register_module",
              "add_module")


def _counting_class(cls):
    made = _subclasses.get(cls)
    if made is None:
        def __getattribute__(self, name):
            own = object.__getattribute__(self, "__dict__")
            reads = own.get("_counted_reads")
            if reads is not None and not own.get("_counting_paused"):
                reads[name] += 1
            return super(made, self).__getattribute__(name)

        def torch_own(name):
            @functools.wraps(getattr(cls, name))  # its signature too, which torch inspects
            def method(self, *args, **kwargs):
                own = object.__getattribute__(self, "__dict__")
                own["_counting_paused"] = own.get("_counting_paused", 0) + 1
                try:
                    return getattr(super(made, self), name)(*args, **kwargs)
                finally:
                    own["_counting_paused"] -= 1
            return method

        members = {"__getattribute__": __getattribute__, "__module__": cls.__module__}
        members.update({name: torch_own(name) for name in _TORCH_OWN if hasattr(cls, name)})  # modules' only
        made = type(cls.__name__, (cls,), members)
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
            own = object.__getattribute__(m, "__dict__")
            own.pop("_counted_reads", None)
            own.pop("_counting_paused", None)
            m.__class__ = cls


class _Plain(torch.nn.Module):
    def forward(self):
        return None


def _module_call_names():
    module = _Plain()
    with counting(module) as reads:
        module()
    return frozenset(reads.of(module))


# What nn.Module.__call__ reads of the module it calls, on this version of torch.
MODULE_CALL_NAMES = _module_call_names()
