"""The API reference's rules: a class page shows yx's own methods, and every public name has
its page (a name in a module's __all__ without one fails the build)."""

import inspect
import os

from sphinx.util import logging

logger = logging.getLogger(__name__)


def _skip_foreign(app, what, name, obj, skip, options):
    # scikit-learn adds methods to the estimators (set_fit_request...); they are its own, and
    # their docstrings point into its documentation.
    if what != "class":
        return None
    target = inspect.unwrap(getattr(obj, "fget", None) or obj)
    module = getattr(target, "__module__", None) or ""
    return True if module != "yx" and not module.startswith("yx.") else None


def _check_pages(app, exception):
    if exception is not None or app.builder.format != "html":
        return
    folder = os.path.join(app.outdir, "api", "generated")
    for module, names in app.config.public_modules.items():
        for name in names:
            page = os.path.join(folder, f"{module}.{name}.html")
            if not os.path.isfile(page):
                logger.warning("public name %s.%s has no page in the API reference", module, name)


def setup(app):
    app.add_config_value("public_modules", {}, "env")
    app.connect("autodoc-skip-member", _skip_foreign)
    app.connect("build-finished", _check_pages)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
