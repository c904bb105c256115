"""Optional dependencies, imported when a feature first needs them."""

import importlib
from types import ModuleType

__all__ = ["import_optional"]


def import_optional(name: str, extra: str) -> ModuleType:
    """Import module `name`, or raise ImportError saying which extra of yx installs it.

    Parameters
    ----------
    name : str
        The module to import, such as "sklearn" or "pandas".
    extra : str
        The extra of the yx package that depends on it, such as "sklearn" for ``yx[sklearn]``.

    Returns
    -------
    module
        The imported module.

    Raises
    ------
    ImportError
        The module is not installed; the message names ``pip install 'yx[extra]'``.
    """
    try:
        return importlib.import_module(name)
    except ImportError as err:
        raise ImportError(
            f"this feature of yx needs {name.split('.')[0]}, which is not "
            f"installed; install it with: pip install 'yx[{extra}]'"
        ) from err
