"""Read-only lists and maps: what a native object's container attribute reads as.

Such a value is a copy of the object's own data, so a change made to it in place would
be lost without a word; instead it raises. Assigning a whole new value to the attribute
keeps working, and copies (copy, deepcopy, pickle, list(), dict()) are plain, mutable
containers."""

import copy


def _refuse(self, *args, **kwargs):
    raise TypeError(
        f"this {type(self).__name__} is a read-only copy; assign a whole new value to the "
        "attribute instead (copy.deepcopy() gives a changeable copy)")


def _thaw(value):
    if isinstance(value, ReadOnlyList):
        return [_thaw(v) for v in value]
    if isinstance(value, ReadOnlyDict):
        return {k: _thaw(v) for k, v in value.items()}
    return value


class ReadOnlyList(list):
    """A list that refuses in-place changes."""

    __slots__ = ()
    __setitem__ = __delitem__ = __iadd__ = __imul__ = _refuse
    append = extend = insert = pop = remove = clear = sort = reverse = _refuse

    def __init__(self, *args):
        # Filled once, at creation; a later __init__ call would change it in place.
        if list.__len__(self):
            _refuse(self)
        list.__init__(self, *args)

    def __copy__(self):
        return list(self)

    def __deepcopy__(self, memo):
        return copy.deepcopy(_thaw(self), memo)

    def __reduce_ex__(self, protocol):
        return list, (_thaw(self),)

    def __repr__(self):
        return list.__repr__(self)


class ReadOnlyDict(dict):
    """A dict that refuses in-place changes."""

    __slots__ = ()
    __setitem__ = __delitem__ = __ior__ = _refuse
    clear = pop = popitem = setdefault = update = _refuse

    def __init__(self, *args, **kwargs):
        if dict.__len__(self):
            _refuse(self)
        dict.__init__(self, *args, **kwargs)

    def __copy__(self):
        return dict(self)

    def __deepcopy__(self, memo):
        return copy.deepcopy(_thaw(self), memo)

    def __reduce_ex__(self, protocol):
        return dict, (_thaw(self),)

    def __repr__(self):
        return dict.__repr__(self)


def freeze(value):
    """`value` with every list and dict in it made read-only (tuples keep their items
    read-only too)."""
    if isinstance(value, list):
        return ReadOnlyList(freeze(v) for v in value)
    if isinstance(value, dict):
        return ReadOnlyDict((k, freeze(v)) for k, v in value.items())
    if type(value) is tuple:
        return tuple(freeze(v) for v in value)
    return value
