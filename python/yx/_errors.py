"""The exception raised for errors reported by the host or by a module."""


class HostError(Exception):
    """An error reported by the host or by a module during a call.

    Attributes:
        identifier: the message identifier, such as "wave:rollmid:InvalidLength"
            (colon-separated parts; the host's own start with "yx:host:").
        message: the text of the error.
    """

    def __init__(self, identifier, message):
        super().__init__(identifier, message)
        self.identifier = identifier
        self.message = message

    def __str__(self):
        return f"{self.identifier}: {self.message}"


HostError.__module__ = "yx"  # shown and pickled as yx.HostError
