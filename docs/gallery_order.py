"""The order of the gallery's examples, for sphinx-gallery's
``within_subsection_order`` (named by its import path, so that Sphinx can
keep the configuration): from the first steps to the specialised uses."""

ORDER = [
    "plot_quick_start.py",
    "plot_real_table.py",
    "plot_penalty.py",
    "plot_intervals.py",
    "plot_streaming.py",
    "plot_weights_and_losses.py",
    "plot_onnx.py",
    "plot_dask.py",
    "plot_fast_trainer.py",
    "plot_native_module.py",
]


class GalleryOrder:
    """Sort key of an example's file name: its place in ORDER, the ones
    not listed last, by name."""

    def __init__(self, src_dir):
        self.src_dir = src_dir

    def __repr__(self):
        return "GalleryOrder"

    def __call__(self, filename):
        if filename in ORDER:
            return ORDER.index(filename), ""
        return len(ORDER), filename
