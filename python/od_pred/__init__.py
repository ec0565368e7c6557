"""od_pred: two-stage object detection (Fast R-CNN style Caffe networks on
oneDNN or OpenCV) for Python hosts.

The package is the extension module _od_pred (the detector class od_pred,
the folder-run session, the model file reader) with the type aliases of
_types (DetDict, Image, ModelConfig, ...) beside it; od_pred.dask holds the
folder run on a Dask cluster. The environment variable CAFFE_FRCNN must be
set before the import."""
# oneDNN's threads are OpenMP's, which reads its settings as the extension
# loads: idle threads sleep at once instead of spinning between the
# network's passes (as the command-line tool sets it), unless set already.
__import__("os").environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
from ._od_pred import *  # noqa: F401,F403
from ._od_pred import __version__ as __version__

# The aliases load when first used, so that importing the package needs
# nothing beyond what the extension needs (not even the typing module);
# type checkers read them from _types directly. (mypy takes any name
# TYPE_CHECKING as true.)
TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._types import *  # noqa: F401,F403
else:
    def _aliases():
        import importlib
        return importlib.import_module(__name__ + "._types")

    def __getattr__(name):
        if name.startswith("_") or name not in _aliases().__all__:
            raise AttributeError(f"module 'od_pred' has no attribute '{name}'")
        return getattr(_aliases(), name)

    def __dir__():
        return sorted(set(globals()) - {"_aliases"} | set(_aliases().__all__))
del TYPE_CHECKING
