// The extension module od_pred._od_pred: start-up when it is imported, and the detector
// class with every operation as a method that Python subclasses can
// override.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <od_pred/export_options.h>
#include <od_pred/host/host_option_texts.h>
#include <od_pred/image_limits.h>
#include <od_pred/host/image_record.h>
#include <od_pred/host/image_unit.h>
#include <od_pred/host/module_search_path.h>
#include <od_pred/host/network_logging.h>
#include <od_pred/options.h>
#include <od_pred/host/process_args.h>
#include <od_pred/version.h>

#include "conversions.h"
#include "folder_run_py.h"
#include "logging_bridge.h"
#include "model_config_py.h"
#include "options_view.h"
#include "shipped_image_py.h"
#include "trampoline.h"

namespace odp::py_host {
namespace {

using release_gil = py::call_guard<py::gil_scoped_release>;

// Turns a Python list or tuple of texts into C++ strings; `what` names the argument in the error
// messages. A lone str is refused although it is a sequence too, because walking it would split
// it: "-h" would become the two options "-" and "h". An empty list is accepted and gives an empty
// vector.
std::vector<std::string> texts_from_py(py::handle obj, const char* what) {
  if (!py::isinstance<py::list>(obj) && !py::isinstance<py::tuple>(obj))
    throw py::type_error(
        fmt::format("{} must be a list of texts or None, got {}", what, type_name(obj)));
  std::vector<std::string> out;
  // The type check above makes this unchecked borrow valid: the object is known to be a list or a
  // tuple here. A new kind of container would have to be admitted in that check first.
  auto seq = py::reinterpret_borrow<py::sequence>(obj);
  for (std::size_t i = 0; i < seq.size(); ++i) {
    py::object item = seq[i];
    // Entries are not converted with str(), so a number among the options is an error that names
    // its position. For args=['-x', 3] the message begins "args[1] must be a text".
    if (!py::isinstance<py::str>(item))
      throw py::type_error(fmt::format("{}[{}] must be a text, got {}", what, i, type_name(item)));
    // As sys.argv holds them: bytes that are not UTF-8 as surrogate escapes.
    out.push_back(file_name_from_py(item, what));
  }
  return out;
}

// The host's current argument list, reported to the library before each
// parse that falls back to it, so a changed sys.argv is seen.
void report_process_args() {
  // Repairs sys.argv where needed and copies it into the library. An embedding interpreter may
  // have no argv or an empty one, yet the parser reads the program name from element 0, so the
  // list handed over has at least one element.
  py::module_ sys = py::module_::import("sys");
  // The hasattr test has to come first, since reading a missing attribute raises. A missing or
  // empty argv is replaced by a new list in sys itself, so the element appended below is also seen
  // by Python code.
  if (!py::hasattr(sys, "argv") || py::len(sys.attr("argv")) == 0) sys.attr("argv") = py::list();
  // When sys.argv is a list, this refers to that same list and not to a copy. Starting from
  // sys.argv == [], the append below therefore leaves Python with [''] and the library with one
  // empty program name.
  py::list argv = sys.attr("argv");
  if (py::len(argv) == 0) argv.append(py::str(""));
  std::vector<std::string> args;
  // Unlike the entries of an explicit args list, these pass through str() first, so a host that
  // put a non-text object into sys.argv does not fail here: 5 is reported as "5".
  for (py::handle a : argv) args.push_back(file_name_from_py(py::str(a), "sys.argv entry"));
  set_process_args(std::move(args));
}

// Chooses the source of the options for the constructor and for _parse_args. None and an empty
// list differ: None gives nullopt, which makes the parser fall back to the process arguments,
// while [] gives an empty vector, meaning no options at all, whatever sys.argv holds.
std::optional<std::vector<std::string>> args_from_py(py::handle args) {
  if (args.is_none()) {
    // Has to run before nullopt is returned, because the parse that follows reads the list stored
    // in the library and not sys.argv itself.
    report_process_args();
    return std::nullopt;
  }
  return texts_from_py(args, "args");
}

// Converts a dict of options for set_args, keeping the entries in the order they are visited. The
// whole dict is converted before set_args is called, so an exception on a later entry leaves the
// options record as it was, without the earlier entries applied.
ordered_map<std::string, option_value> params_from_py(py::handle params) {
  ordered_map<std::string, option_value> out;
  each_named_entry(params, "params_dict", "option name to value", "option names",
                   [&](const std::string& name, py::handle v) {
                     // The option name goes along with the value as the second argument of the
                     // conversion, and is the key under which the result is stored.
                     out.set(name, option_from_py(v, name));
                   });
  return out;
}

// What happens once, when the host imports the module.
void start_up() {
  // Order matters in this function: the search path depends on the installation root, so the
  // variable is checked first, and an import that fails on it has not yet touched sys.path, the
  // environment or the stored arguments.
  py::module_ os = py::module_::import("os");
  py::module_ sys = py::module_::import("sys");

  // The network library installation to use.
  py::object environ = os.attr("environ");
  // Tested before the lookup because os.environ raises a KeyError for an absent name. The
  // ImportError makes the import statement itself fail, with a text that tells the user which
  // variable to set.
  if (!environ.contains("CAFFE_FRCNN"))
    throw py::import_error(
        "od_pred: the environment variable CAFFE_FRCNN is not set; it must name the root folder "
        "of the network library installation");
  const auto root = environ["CAFFE_FRCNN"].cast<std::string>();

  // Its python folder first; other builds of the library left out.
  py::list path = sys.attr("path");
  // The current entries are copied out as texts before anything is changed. Going through str()
  // also accepts entries that are path objects and not plain strings.
  std::vector<std::string> previous;
  for (py::handle entry : path) previous.push_back(py::str(entry).cast<std::string>());
  std::vector<std::string> rebuilt = rebuild_search_path(root, previous);
  py::list entries;
  for (const auto& e : rebuilt) entries.append(py::str(e));
  // The equivalent of path[:] = entries. It replaces the contents of the existing sys.path list,
  // so code that already holds a reference to that list sees the new entries; assigning a new list
  // to sys.path would leave such code with the old one.
  path.attr("__setitem__")(py::slice(py::none(), py::none(), py::none()), entries);
  // The library gets the same list as Python. This moves `rebuilt` away, so it has to stay after
  // the loop that fills `entries`.
  set_module_search_path(std::move(rebuilt));

  // Quiet network logging; Python's view of the environment is kept in step.
  environ["GLOG_minloglevel"] = py::str("3");
  silence_network_logging();

  // The argument parser reads the program name from the first element.
  report_process_args();
}

// Usage errors and help behave for a host as its own argument parser's do.
void translate_parser_exits(std::exception_ptr p) {
  // Writes through Python's sys.stdout or sys.stderr and not the C++ streams, so a host that has
  // redirected them captures the text. If the stream is None, for instance, looking up its write
  // method raises AttributeError, which is swallowed so that SystemExit can still be set.
  auto write = [](const char* stream, const std::string& text) {
    try {
      py::module_::import("sys").attr(stream).attr("write")(text);
    } catch (py::error_already_set&) {
      // No usable stream: the exit status still tells the host.
    }
  };
  // Only the two parser exceptions are caught. Any other type leaves this function again when
  // rethrown, which is how pybind11 learns that it should try the next translator, so a catch-all
  // here would hide the usual mapping of C++ exceptions to Python ones.
  try {
    if (p) std::rethrow_exception(p);
  } catch (const usage_error& e) {
    // The message follows the usage text, as argparse prints it: the usage, then a line such as
    // "od_pred: error: bad value". The text is written before the Python error is set, because
    // calling into Python with an error pending is not allowed.
    write("stderr", e.usage() + fmt::format("od_pred: error: {}\n", e.what()));
    // An integer as the exception value becomes SystemExit.code, so a host that does not catch it
    // ends with this number as its exit status.
    PyErr_SetObject(PyExc_SystemExit, py::int_(e.status()).ptr());
  } catch (const help_requested& e) {
    write("stdout", e.text());
    PyErr_SetObject(PyExc_SystemExit, py::int_(e.status()).ptr());
  }
}

// Returns the very object the host passed to the constructor, not the C++ wrapper around it. The
// cast gives null when the detector holds a configuration of another C++ type or none, and Python
// then sees None.
py::object config_object(const od_pred& d) {
  if (auto wrapped = std::dynamic_pointer_cast<const model_config_py>(d._model_config))
    return wrapped->object();
  return py::none();
}

void bind_exports(py::module_& m) {
  // Registered before the detector, whose _exports property hands out this type. The host_options
  // list has to be assigned as a whole: reading it gives Python a converted copy, so an append to
  // that copy would not reach the C++ field.
  py::class_<export_options>(m, "export_options",
                             "Opt-in exports of a folder run; all off by default.")
      .def(py::init<>())
      .def_readwrite("voc_compat", &export_options::voc_compat,
                     "Label files with <filename>, plus ImageSets/Main/default.txt and "
                     "labelmap.txt in each dataset folder.")
      .def_readwrite("coco_file", &export_options::coco_file,
                     "Path of one COCO JSON file for the run; empty: none.")
      .def_readwrite("coco_results_file", &export_options::coco_results_file,
                     "Path of the run's COCO results list (loadRes); empty: none.")
      .def_readwrite("coco_gt_file", &export_options::coco_gt_file,
                     "The user's COCO dataset file whose image and category ids the COCO "
                     "files take; empty: none.")
      .def_readwrite("eval_dir", &export_options::eval_dir,
                     "Folder of Pascal VOC ground truth to evaluate against (eval.txt); "
                     "empty: none.")
      .def_readwrite("html", &export_options::html, "The HTML report of the run.")
      .def_readwrite("model_file", &export_options::model_file,
                     "The model file named on the HTML report's page; empty: none.")
      .def_readwrite("host_options", &export_options::host_options,
                     "The host's own options as given, (name, value) pairs ('' for a switch), "
                     "listed in the HTML report's Options block; assign a whole list.")
      .def("__repr__", [](const export_options& e) {
        // Shows three of the fields only; an object with, say, just eval_dir set prints like a
        // default one. The booleans are spelled out as Python writes them, since fmt would print
        // true and false.
        return fmt::format("export_options(voc_compat={}, coco_file='{}', html={})",
                           e.voc_compat ? "True" : "False", e.coco_file,
                           e.html ? "True" : "False");
      });
}

void bind_host_option_texts(py::module_& m) {
  m.def(
      "host_option_texts",
      [] {
        py::list out;
        for (const auto& t : host_option_texts()) {
          // A null metavar marks a switch and becomes None. Both branches are converted to
          // py::object because the conditional operator needs one common type.
          py::object metavar = t.metavar ? py::object(py::str(t.metavar)) : py::object(py::none());
          out.append(py::make_tuple(t.name, metavar, t.help));
        }
        return out;
      },
      "The host options that od_pred and od_pred_dask share, as od_pred --help lists them: "
      "a list of (name, metavar, help) tuples; metavar None for a switch without a value.");
}

void bind_detector(py::module_& m) {
  // No constructor is bound, so Python code cannot build a handle: it gets one from the detector's
  // _caffe_net and passes it on to im_detect. Registering it before the detector lets the
  // generated signatures show its Python name.
  py::class_<net_handle>(m, "caffe_net", "A loaded detection network.");

  // py_od_pred is the class that forwards virtual calls to Python, which is what lets a Python
  // subclass override the methods bound below.
  py::class_<od_pred, py_od_pred> cls(m, "od_pred", R"doc(
The detector. od_pred(config, args=None): `config` is any object with
get_model_index(), get_model_color() and get_model_confidence(); `args` a list
of option texts, or None for sys.argv[1:]. Bad options print the usage and
raise SystemExit(2); -h prints the help and raises SystemExit(0).
)doc");

  // Always builds a py_od_pred, even for a plain od_pred, so a method replaced in a subclass is
  // found in either case. None is refused explicitly because it would pass as an ordinary Python
  // object. The options are converted before the configuration is wrapped, so a wrong args type is
  // reported first.
  cls.def(py::init([](py::object config, py::object args) {
            if (config.is_none()) throw py::type_error("od_pred: config must not be None");
            auto parsed = args_from_py(args);
            auto wrapped = std::make_shared<model_config_py>(std::move(config));
            return std::make_unique<py_od_pred>(std::move(wrapped), std::move(parsed));
          }),
          py::arg("config"), py::arg("args") = py::none(),
          "config: an object with get_model_index(), get_model_color() and "
          "get_model_confidence() (for instance load_model_config(path)); args: a list of option "
          "texts, or None for sys.argv[1:]. See with_network_files() for filling --def and --net "
          "from the model file.");

  // ---- attributes
  cls.def_property_readonly("_args", [](py::object self) { return options_view{std::move(self)}; })
      .def_property(
          "_save_dir", [](const od_pred& self) { return file_name{self._save_dir}; },
          [](od_pred& self, const file_name& dir) { self._save_dir = dir.bytes; })
      .def_readwrite("_exports", &od_pred::_exports,
                     "The opt-in exports of pred_file (voc_compat, coco_file, html); changed "
                     "in place, e.g. det._exports.coco_file = 'out/coco.json'.")
      .def_property(
          "_backend", [](const od_pred& d) { return network_backend_name(d._backend); },
          [](od_pred& d, const std::string& name) {
            try {
              // The lookup throws before the assignment takes place, so an unknown name raises
              // ValueError and the previous back end stays selected.
              d._backend = network_backend_named(name);
            } catch (const std::invalid_argument& e) {
              throw py::value_error(e.what());
            }
          },
          "The library that runs the network on the processor: 'auto' (oneDNN when it supports "
          "every layer, else OpenCV), 'onednn' or 'opencv'; read when init_caffe creates the "
          "network.")
      .def_property(
          "_precision", [](const od_pred& d) { return network_precision_name(d._precision); },
          [](od_pred& d, const std::string& name) {
            try {
              // As with _backend, a name that is refused leaves the former precision in force.
              d._precision = network_precision_named(name);
            } catch (const std::invalid_argument& e) {
              throw py::value_error(e.what());
            }
          },
          "The number format of the network's convolutions and inner products: 'fp32', "
          "'bf16' (bfloat16 weights and inputs on oneDNN, accumulating in fp32; needs the "
          "processor, the oneDNN back end and AVX512_BF16) or 'int8' (8-bit weights and inputs "
          "accumulating in 32-bit integers, by the ranges of _calibration; needs AVX512_VNNI); "
          "read when init_caffe creates the network.")
      .def_property(
          "_calibration", [](const od_pred& d) { return file_name{d._calibration}; },
          [](od_pred& d, const file_name& path) { d._calibration = path.bytes; },
          "With _precision 'int8' (and only then): the path of the calibration table. "
          "init_caffe reads and checks it, or, where it does not exist, calibrates on up to "
          "_calibration_images images of the option img_dir and writes it first. '' (the "
          "default): none.")
      .def_property(
          "_calibration_images", [](const od_pred& d) { return d._calibration_images; },
          [](od_pred& d, int n) {
            // 0 and negative numbers are refused and the stored count stays unchanged; 1 is the
            // smallest value accepted. A float does not get this far, as pybind11 does not convert
            // it to int.
            if (n < 1)
              throw py::value_error(fmt::format(
                  "_calibration_images must be a whole number of at least 1, got {}", n));
            d._calibration_images = n;
          },
          "How many images of img_dir a calibration uses at most (default 100).")
      .def_readonly("_class_idxes", &od_pred::_class_idxes)
      .def_readonly("_model_index", &od_pred::_model_index)
      .def_readonly("_model_color", &od_pred::_model_color)
      .def_readonly("_model_confidence", &od_pred::_model_confidence)
      .def_property_readonly("_model_config", &config_object)
      .def_property_readonly("_caffe_net", [](const od_pred& self) {
        // Before init_caffe has created a network the pointer is empty, and Python sees None in
        // place of an empty handle. Passing that None to im_detect is allowed.
        return self._caffe_net ? py::cast(net_handle(self._caffe_net)) : py::none();
      });

  // ---- settings and lookups
  cls.def(
         "_parse_args",
         [](od_pred& self, py::object args) { self._parse_args(args_from_py(args)); },
         py::arg("args") = py::none(),
          "Parses `args` (a list of option texts; None: sys.argv[1:]) into a fresh options record and stores it. Bad options print the usage and raise SystemExit(2).")
      .def(
          "set_args",
          [](od_pred& self, py::handle params) { self.set_args(params_from_py(params)); },
          py::arg("params_dict"),
          "Sets every option of `params_dict` (option name -> value) that the record already has; other names are ignored. Values are stored unchanged.")
      .def(
          "set_arg",
          [](od_pred& self, const std::string& k, py::handle v) {
            self.set_arg(k, option_from_py(v, k));
          },
          py::arg("k"), py::arg("v"),
          "Sets (or creates) the option field `k` to `v` (int, float, str or None), unchecked.")
      .def("get_model_class_name", &od_pred::get_model_class_name, py::arg("class_idx"),
          "The first class name (in the model file's order) with the class index `class_idx`, or None.")
      .def("get_model_class_idx", &od_pred::get_model_class_idx, py::arg("class_name"),
          "The class index of `class_name`, or None when the model file has no such class.");

  // ---- network
  cls.def("init_caffe", &od_pred::init_caffe, release_gil(),
          "Creates the network on first use (from --def and --net) and selects the processor or graphics card. Returns None.")
      .def(
          "im_detect",
          [](od_pred& self, std::optional<net_handle> net, const image_arg& im) {
            // None for `net` becomes an empty handle. The GIL guard spans only this body: pybind11
            // converts the arguments before it and the returned arrays after it, so both
            // conversions hold the GIL.
            return self.im_detect(net ? *net : net_handle(), im.mat);
          },
          py::arg("net"), py::arg("im"), release_gil(),
          "One image (uint8, H x W x 3, BGR) through the network `net`: returns (scores R x K, boxes R x 4K), float32 arrays.")
      .def(
          "filter_result",
          [](od_pred& self, py::handle scores, py::handle boxes) {
            // The conversions read Python objects, so they run before the GIL is released. The
            // release object is also declared after both matrices on purpose: locals are destroyed
            // in reverse order, so the GIL is back before `s` and `b` are destroyed.
            image_arg s = matrix_from_py(scores, "cnn_scores");
            image_arg b = matrix_from_py(boxes, "cnn_boxes");
            py::gil_scoped_release release;
            return self.filter_result(s.mat, b.mat);
          },
          py::arg("cnn_scores"), py::arg("cnn_boxes"),
          "Decodes raw network output (scores R x K, boxes R x 4K) into a detection table: per-class suppression and the base confidence threshold. Returns {class: float32 N x 5}.");

  // ---- image prediction
  cls.def(
         "pred_img",
         [](od_pred& self, py::handle im_inp) {
           // Same order as in filter_result: convert, release, compute. A Python override reached
           // during the prediction has to take the GIL again before it touches any Python object.
           const image_arg im = pred_image_from_py(im_inp);
           py::gil_scoped_release release;
           return self.pred_img(im.mat);
         },
         py::arg("im_inp"),
          "Predicts one image (numpy uint8 as cv2.imread decodes it: H x W x 3 BGR, H x W or H x W x 4). Returns (dets, tm, marks): dets is {class: float32 N x 5 array of x1, y1, x2, y2, score} in input pixels, or None when the weights file is missing or the image unusable; tm is 8 floats (seconds: total, init, resize, split, detect, filter_conf, merge, scale); marks is (mark_dets_all, mark_dets_merge, split_locs, resize_scale_w, resize_scale_h).")
      .def(
          "before_pred_image",
          [](od_pred& self, const image_arg& im) { return mat_to_py(self.before_pred_image(im.mat)); },
          py::arg("im_inp"),
          "Hook: sees the input image (uint8 BGR); its result is the image predicted. Returns the image unchanged by default.")
      .def(
          "before_output_results",
          [](od_pred& self, py::dict result_dets) {
            // The hook works on a C++ table built from the dict, so its changes have to be written
            // back. The dict is cleared only after the hook has returned; if the hook throws, the
            // caller's dict is still as it was.
            det_dict table = table_from_py(result_dets, "result_dets");
            self.before_output_results(table);
            // In-place changes of the C++ version reach the caller's dict.
            result_dets.clear();
            // Refills the same dict object, because the caller keeps its reference to that one. If
            // the dict held classes a and b and the hook removed b, the caller finds only a
            // afterwards.
            for (auto item : table_to_py(table)) result_dets[item.first] = item.second;
          },
          py::arg("result_dets"),
          "Hook: sees the finished table last and may change it in place. Returns None.");

  // ---- filters
  cls.def("filter_confidence", &od_pred::filter_confidence, py::arg("dets"),
          "Keeps the rows whose score reaches their class's own confidence threshold. Returns a new table.")
      .def("filter_bbox_size", &od_pred::filter_bbox_size, py::arg("dets"),
          "Keeps the rows whose shorter side over longer side is at least get_bbox_size_min_ratio(); off when that is negative. Returns a table.")
      .def("filter_bbox_location", &od_pred::filter_bbox_location, py::arg("dets"),
           py::arg("h_resize"), py::arg("w_resize"),
          "Drops the rows closer than get_bbox_to_border_min() pixels to the border of the h_resize x w_resize image; off when that is negative. Returns a table.")
      .def("get_bbox_size_min_ratio", &od_pred::get_bbox_size_min_ratio,
          "Hook: the box-shape filter's threshold (float); -1 (off) by default.")
      .def("get_bbox_to_border_min", &od_pred::get_bbox_to_border_min,
          "Hook: the border filter's distance in pixels (float); -1 (off) by default.");

  // ---- merging
  cls.def("merge_results", &od_pred::merge_results, py::arg("dets"),
          "Hook: the merge step of pred_img. Returns its input table by default.")
      .def("merge_same_class_dets", &od_pred::merge_same_class_dets, py::arg("dets"),
           py::arg("iou_thresh") = 0.0,
          "Merges overlapping rows (IoU above iou_thresh) within each class into the box holding both, with the larger score. Returns a new table.")
      .def("merge_diff_class_dets", &od_pred::merge_diff_class_dets, py::arg("dets_1"),
           py::arg("dets_2"), py::arg("out_conf") = "MAX", py::arg("iou_thresh") = 0.0,
          "Merges overlapping rows across two row lists; out_conf 'MAX' keeps the larger score, 'SUM' the capped sum. Returns the two new row lists.")
      .def("merge_det", &od_pred::merge_det, py::arg("det1"), py::arg("det2"),
           py::arg("out_conf") = "MAX", py::arg("iou_thresh") = 0.0,
          "Merges two rows when their IoU is above iou_thresh. Returns a pair: both rows unchanged without a merge; after a merge one element is the merged row and the other None.")
      .def("_do_merge_same_class_dets", &od_pred::_do_merge_same_class_dets, py::arg("dets"),
           py::arg("out_conf"), py::arg("iou_thresh"),
          "Worker of merge_same_class_dets for one row list. Returns the merged rows.")
      .def("_do_merge_diff_class_dets", &od_pred::_do_merge_diff_class_dets, py::arg("dets1"),
           py::arg("dets2"), py::arg("out_conf"), py::arg("iou_thresh"),
          "Worker of merge_diff_class_dets. Returns the two merged row lists.");

  // ---- transforms
  cls.def("scale_results", &od_pred::scale_results, py::arg("dets"), py::arg("resize_scale_w"),
          py::arg("resize_scale_h"),
          "Divides the coordinates by the resize factors (back to input scale). Returns a new table.")
      .def("add_bbox_out_margin", &od_pred::add_bbox_out_margin, py::arg("dets"),
           py::arg("h_inp"), py::arg("w_inp"),
          "Widens every box by --bbox_out_margin pixels, clipped to the h_inp x w_inp image. Returns a new table.")
      .def("rename_results", &od_pred::rename_results, py::arg("dets"),
          "Renames classes by get_rename_classes(), stacking rows of classes that get the same name. Returns a new table.")
      .def("get_rename_classes", &od_pred::get_rename_classes,
          "Hook: class name -> new class name (dict[str, str]); empty by default.");

  // ---- folder run
  cls.def("pred_file", &od_pred::pred_file, release_gil(),
          "The folder run: predicts every .jpg of --img_dir into the result folder below --pred_dir with summary.txt, tm.csv, detail.csv and the outputs switched on. Returns None.")
      .def("get_pred_save_dir", [](od_pred& self) { return file_name{self.get_pred_save_dir()}; },
          "Hook: the result folder of the run (str): --pred_dir joined with the last component of --img_dir; creates it.")
      .def(
          "pred_file_startup",
          [](od_pred& self, const std::vector<file_name>& names) {
            // The names arrive as a C++ vector made from the Python list, and there is no
            // write-back step as for the detection tables: this hook is a notification and cannot
            // change which images are run.
            self.pred_file_startup(bytes_of(names));
          },
          py::arg("names"),
          "Hook: notified once with the list of image names, before the first image. Returns None.")
      .def(
          "before_pred_file",
          [](od_pred& self, const file_name& img_file) { self.before_pred_file(img_file.bytes); },
          py::arg("img_file"),
          "Hook: notified with each image's path before it is read. Returns None.")
      .def(
          "after_pred_file",
          [](od_pred& self, py::dict dets, py::handle im_inp) {
            // Works like before_output_results, with the table converted, changed and written back
            // into the caller's dict. Both arguments are converted before the hook runs, so a bad
            // image raises while the dict is still intact. The image has no write-back step: pixel
            // changes reach the caller only through memory that im.mat shares with the array.
            det_dict table = table_from_py(dets, "dets");
            image_arg im = image_from_py(im_inp, "im_inp");
            self.after_pred_file(table, im.mat);
            dets.clear();
            for (auto item : table_to_py(table)) dets[item.first] = item.second;
          },
          py::arg("dets"), py::arg("im_inp"),
          "Hook: sees each predicted table and image (uint8 BGR); changes made to them in place carry into the save step. Returns None.")
      .def(
          "get_pred_result_text",
          [](od_pred& self, const det_dict& dets, const image_arg& im) {
            return self.get_pred_result_text(dets, im.mat);
          },
          py::arg("dets"), py::arg("im_inp"),
          "Hook: the result word of an image (str): 'Found' when the table has an entry, else 'None'.")
      .def(
          "get_pred_file_prefix",
          [](od_pred& self, const det_dict& dets, const image_arg& im,
             const std::string& result_text) {
            return self.get_pred_file_prefix(dets, im.mat, result_text);
          },
          py::arg("dets"), py::arg("im_inp"), py::arg("result_text"),
          "Hook: the prefix of result and mark image names (str): result_text followed by '_'. Must not contain a path separator or '..'.")
      .def("pred_file_teardown", &od_pred::pred_file_teardown,
          "Hook: notified once after the last image. Returns None.")
      .def("get_summary_text_lines", &od_pred::get_summary_text_lines,
          "Hook: extra lines (list[str]) at the end of summary.txt; empty by default.")
      .def("get_result_settings", &od_pred::get_result_settings,
          "Hook: settings of a subclass that change its results beyond the options, as "
          "(name, value) text pairs (list[tuple[str, str]]); run_record.json holds them, so "
          "that --resume refuses a run whose settings differ. Empty by default.")
      .def(
          "_predict_and_save_image",
          [](od_pred& self, py::handle img_dir_obj, std::size_t index, py::handle name_obj) {
            // Both names become plain C++ strings while the GIL is held, since the handles must
            // not be used after the release below. `index` is only passed through, which lets a
            // host that spreads images over workers match each record to its image.
            const std::string img_dir = file_name_from_py(img_dir_obj, "img_dir");
            const std::string name = file_name_from_py(name_obj, "name");
            py::gil_scoped_release release;
            // Worked out anew for each call from the detector's class index, so the call needs no
            // state prepared by a folder run and can be made for single images in any order.
            const std::vector<std::string> keys = sorted_class_names(self._model_index);
            return predict_and_save_image(self, img_dir, index, name, keys,
                                          image_limits_from_environment());
          },
          py::arg("img_dir"), py::arg("index"), py::arg("name"),
          "The folder run's unit for one image: before_pred_file, read img_dir/name, pred_img, after_pred_file, the result word and the outputs switched on, written into _save_dir. Returns its image_record (index as given) for a folder_run_session; an image without a table is a failed record. The network must exist (init_caffe).");

  // ---- outputs (drawing happens in the array passed, as OpenCV does in Python)
  cls.def(
         "save_pred_img",
         [](od_pred& self, const det_dict& dets, const image_arg& im, const file_name& im_name,
            const std::string& dir_suffix, bool save_data) {
           // Copies only the matrix header; the pixels stay shared, so the drawing lands in the
           // array the caller passed. The local is needed because `im` is const and the method
           // takes a matrix it may change. A clone() here would lose the drawing for the caller.
           cv::Mat pixels = im.mat;
           self.save_pred_img(dets, pixels, im_name.bytes, dir_suffix, save_data);
         },
         py::arg("dets"), py::arg("im_inp"), py::arg("im_name"), py::arg("dir_suffix"),
         py::arg("save_data") = false,
          "Draws the table into im_inp (uint8 BGR, in place) and writes the result image under images_pred<dir_suffix>, with a data file under data_pred<dir_suffix> when save_data. Returns None.")
      .def(
          "get_label_text_loc",
          [](od_pred& self, const image_arg& im, const bbox_i& bbox) {
            return self.get_label_text_loc(im.mat, bbox);
          },
          py::arg("im_inp"), py::arg("bbox"),
          "The bottom-left point (x, y) of a box's label text; bbox is [x1, y1, x2, y2].")
      .def(
          "save_mark_img",
          [](od_pred& self, const image_arg& im, const file_name& im_name,
             const mark_group& marks, const std::string& dir_suffix, bool save_data) {
            // A second header on the same pixels, as in save_pred_img, so the tiles and marks
            // appear in the caller's array.
            cv::Mat pixels = im.mat;
            self.save_mark_img(pixels, im_name.bytes, marks, dir_suffix, save_data);
          },
          py::arg("im_mark"), py::arg("im_name"), py::arg("marks"), py::arg("dir_suffix"),
          py::arg("save_data") = false,
          "Draws tiles and one mark table (marks: (dets, split_locs, resize_scale_w, resize_scale_h)) into im_mark (in place) and writes it under images_mark<dir_suffix>, with a data file under data_mask<dir_suffix> when save_data. Returns None.")
      .def(
          "save_label_files",
          [](od_pred& self, const det_dict& dets, const image_arg& im, const file_name& im_name,
             const std::string& dir_suffix) {
            self.save_label_files(dets, im.mat, im_name.bytes, dir_suffix);
          },
          py::arg("dets"), py::arg("im_inp"), py::arg("im_name"), py::arg("dir_suffix"),
          "Writes a Pascal VOC annotation and a JPEG copy of im_inp under dataset<dir_suffix>. Returns None.")
      .def(
          "_show_img",
          [](od_pred& self, const image_arg& im, const std::optional<std::string>& msg) {
            self._show_img(im.mat, msg);
          },
          py::arg("im_inp"), py::arg("msg") = py::none(),
          "Debugging aid: shows the image in the window 'Example' until a key is pressed; needs a display. Returns None.");
}

}  // namespace
}  // namespace odp::py_host

// Runs once per interpreter import. start_up comes first because it can refuse the import, and
// nothing has then been registered or hooked into logging. The exception translator is in place
// before any detector can be built, so the first bad option already ends in SystemExit.
PYBIND11_MODULE(_od_pred, m) {
  using namespace odp::py_host;
  m.doc() = "Two-stage object detection (Fast R-CNN style networks) for Python hosts.";
  m.attr("__version__") = odp::version;
  start_up();
  install_python_logging();
  py::register_exception_translator(translate_parser_exits);
  // Bound before the detector because its _args property returns this view type; registering it
  // first lets the generated signature show the Python name.
  bind_options_view(m);
  bind_model_config(m);
  bind_exports(m);
  bind_host_option_texts(m);
  bind_detector(m);
  // The image record type is registered here, after the detector whose _predict_and_save_image
  // returns it. That works because pybind11 looks up a return type when the method is called, and
  // by then the import has finished.
  bind_folder_run(m);
  bind_shipped_image(m);
}
