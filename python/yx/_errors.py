"""The exceptions raised for errors reported by the host or by a module.

The front builds every error as HostError(identifier, message); HostError picks the subclass
from the identifier, so a module's refusal of its inputs is also a ValueError and running out of
memory also a MemoryError, as NumPy code expects. Python raises the instance's own class.
"""

from typing import Any

from . import _yx

__all__ = ["HostError", "HostValueError", "HostMemoryError"]


class HostError(Exception):
    """An error reported by the host or by a module during a call.

    The instance is a HostValueError for a module's refusal of its inputs and a HostMemoryError
    when memory ran out; other identifiers (the host's own, a module's unknown ones) give
    HostError itself.

    Attributes
    ----------
    identifier : str
        The message identifier, such as "wave:rollmid:InvalidLength" (colon-separated parts;
        the host's own start with "yx:host:").
    message : str
        The text of the error.
    """

    def __new__(cls, identifier: str = "", message: str = "", *args: Any) -> "HostError":
        if cls is HostError:
            cls = _KINDS.get(identifier, HostError)
        # Exception's own __new__: the one MemoryError's subclasses must be made with.
        return Exception.__new__(cls, identifier, message, *args)

    def __init__(self, identifier: str, message: str) -> None:
        super().__init__(identifier, message)
        self.identifier = identifier
        self.message = message

    def __str__(self) -> str:
        return f"{self.identifier}: {self.message}"


class HostValueError(HostError, ValueError):
    """A module refused its inputs (an identifier "quant:proxima:..." or "wave:rollmid:...")."""


class HostMemoryError(HostError, MemoryError):
    """Memory ran out in the host or in a module."""


# Shown and pickled as yx.HostError and so on.
for _cls in (HostError, HostValueError, HostMemoryError):
    _cls.__module__ = "yx"

# The host's catalogue lists every identifier the host and the modules raise, with its kind.
_CLASSES = {"inputs": HostValueError, "memory": HostMemoryError, "host": HostError}
_KINDS: dict[str, type[HostError]] = {
    identifier: _CLASSES[kind] for identifier, kind in _yx.error_catalogue()
}
