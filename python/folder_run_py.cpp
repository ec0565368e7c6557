// image_record and folder_run_session for Python.
#include "folder_run_py.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <od_pred/host/folder_run_session.h>
#include <od_pred/host/image_record.h>
#include <od_pred/host/run_stop.h>

namespace odp::py_host {
namespace {

using release_gil = py::call_guard<py::gil_scoped_release>;

// The order here is the one timings_from_py reads back by position, so the two must change
// together; record_to_py relies on that for the pickled state.
py::tuple timings_to_py(const pred_timings& t) {
  return py::make_tuple(t.total, t.init, t.resize, t.split, t.detect, t.filter_conf, t.merge,
                        t.scale);
}

// Reads the 8 timings by position. The result is built in a local value, so when an entry is
// refused the record being filled or assigned keeps the timings it had.
pred_timings timings_from_py(py::handle obj) {
  // The sequence test runs first because py::len raises its own error on an object without a
  // length. A str is a sequence too and is refused here, so an 8-character text gets this message
  // and not a complaint about its first character.
  if (!py::isinstance<py::sequence>(obj) || py::isinstance<py::str>(obj) || py::len(obj) != 8)
    throw py::value_error(fmt::format(
        "image_record tm_result must be 8 seconds (total, init, resize, split, detect, "
        "filter_conf, merge, scale), got {}",
        type_name(obj)));
  auto seq = py::reinterpret_borrow<py::sequence>(obj);
  pred_timings t;
  // Entry i of the sequence lands in the field fields[i] points at, in the order timings_to_py
  // writes: seq[0] goes to t.total, seq[4] to t.detect, seq[7] to t.scale. The pointers refer to
  // the local t and must not outlive this call.
  double* fields[] = {&t.total, &t.init,        &t.resize, &t.split,
                      &t.detect, &t.filter_conf, &t.merge,  &t.scale};
  for (std::size_t i = 0; i < 8; ++i) {
    py::object v = seq[i];
    // Whole numbers are taken as seconds too, so 2 becomes 2.0, and a bool passes because Python's
    // bool is a subclass of int. A text such as "0.5" is refused, not parsed.
    if (!py::isinstance<py::float_>(v) && !py::isinstance<py::int_>(v))
      throw py::type_error(
          fmt::format("image_record tm_result[{}] must be a number, got {}", i, type_name(v)));
    *fields[i] = v.cast<double>();
  }
  return t;
}

// The dict form behind both to_dict() and pickling. Each key written here needs a branch in
// set_field: a key unknown there raises KeyError when the record is unpickled or rebuilt from its
// dict.
py::dict record_to_py(const image_record& r) {
  py::dict d;
  d["index"] = r.index;
  d["name"] = file_name_to_py(r.name);
  d["failed"] = r.failed;
  d["failure"] = file_name_to_py(r.failure);  // may quote the name
  d["restored"] = r.restored;
  d["tm"] = r.tm;
  d["tm_imread"] = r.tm_imread;
  d["tm_save"] = r.tm_save;
  d["tm_result"] = timings_to_py(r.tm_result);
  d["width"] = r.width;
  d["height"] = r.height;
  d["result_text"] = r.result_text;
  // The cast builds a new Python list, so changing that list later does not change the record.
  d["det_stat"] = py::cast(r.det_stat);
  d["dets"] = table_to_py(r.dets);
  d["files"] = file_names_to_py(r.files);
  return d;
}

// A field's value as T; a value of another type is a TypeError naming the
// field.
template <class T>
T field_from_py(py::handle v, const char* field, const char* expected) {
  // The cast allows pybind11's implicit conversions: an int is accepted for a float field (tm = 2
  // gives 2.0), but a float is refused for an int field (width = 640.0 is a TypeError), as is a
  // number too large for int.
  try {
    return v.cast<T>();
  } catch (const py::cast_error&) {
    // pybind11's cast_error would reach Python as a RuntimeError that does not name the field, so
    // it is replaced by a TypeError that does.
    throw py::type_error(
        fmt::format("image_record {} must be {}, got {}", field, expected, type_name(v)));
  }
}

// Assigns one field by its key in the dict form. record_from_py calls it once per entry, and the
// "files" property setter uses it as well, so both apply the same checks and messages to that
// field.
void set_field(image_record& r, const std::string& key, py::handle v) {
  if (key == "index") {
    // The int test comes first so that the cast to long long is not tried on other types. Negative
    // numbers have to be caught before the unsigned cast below, which would refuse -1 with a
    // general cast error that does not show the value. 0 is valid.
    if (!py::isinstance<py::int_>(v) || v.cast<long long>() < 0)
      throw py::value_error(
          fmt::format("image_record index must be a whole number >= 0, got {}", py::repr(v).cast<std::string>()));
    r.index = v.cast<std::size_t>();
  } else if (key == "name") {
    r.name = file_name_from_py(v, "image_record name");
  } else if (key == "failed") {
    r.failed = field_from_py<bool>(v, "failed", "bool");
  } else if (key == "failure") {
    r.failure = file_name_from_py(v, "image_record failure");
  } else if (key == "restored") {
    r.restored = field_from_py<bool>(v, "restored", "bool");
  } else if (key == "tm") {
    r.tm = field_from_py<double>(v, "tm", "float");
  } else if (key == "tm_imread") {
    r.tm_imread = field_from_py<double>(v, "tm_imread", "float");
  } else if (key == "tm_save") {
    r.tm_save = field_from_py<double>(v, "tm_save", "float");
  } else if (key == "tm_result") {
    r.tm_result = timings_from_py(v);
  } else if (key == "width") {
    r.width = field_from_py<int>(v, "width", "int");
  } else if (key == "height") {
    r.height = field_from_py<int>(v, "height", "int");
  } else if (key == "result_text") {
    r.result_text = field_from_py<std::string>(v, "result_text", "str");
  } else if (key == "det_stat") {
    // One element that is not a whole number fills nothing: the whole list is refused and det_stat
    // keeps its former value.
    r.det_stat = field_from_py<std::vector<std::int64_t>>(v, "det_stat", "list[int]");
  } else if (key == "dets") {
    r.dets = table_from_py(v, "image_record dets");
  } else if (key == "files") {
    r.files.clear();
    // A str can be iterated as well, so without this test "a.txt" would be read as five file names
    // of one character each.
    if (!py::isinstance<py::list>(v) && !py::isinstance<py::tuple>(v))
      throw py::type_error(
          fmt::format("image_record files must be list[str], got {}", type_name(v)));
    for (py::handle f : v) r.files.push_back(file_name_from_py(f, "image_record files entry"));
  } else {
    // Refusing unknown keys makes a misspelt field name an error instead of a field silently left
    // at its default.
    throw py::key_error(fmt::format("image_record has no field '{}'", key));
  }
}

// Starts from a default record and overwrites the fields that are present, so an empty dict gives
// a default record. If an entry is refused, the exception discards the partly filled record and
// the caller gets none.
image_record record_from_py(py::handle obj) {
  image_record r;
  each_named_entry(obj, "image_record state", "field name to value", "field names",
                   [&](const std::string& key, py::handle v) { set_field(r, key, v); });
  return r;
}

// od_pred.run_stopped, the Python form of run_stopped (set by bind_folder_run).
PyObject* run_stopped_type = nullptr;

// The text of the exception a `with` block ended with, on one line: its
// type's name and message, or for a stopped run the message alone, as the
// command-line tool's summary says it.
std::string exception_text(py::handle type, py::handle value) {
  // This is Python's str() of the exception, which is empty for one raised without arguments.
  // ValueError("bad size") gives "ValueError: bad size", while a bare KeyboardInterrupt gives just
  // "KeyboardInterrupt", without a trailing colon.
  const std::string message = py::str(value).cast<std::string>();
  // The pointer is null until bind_folder_run has set it, and then no exception counts as a stop.
  // Testing for a subclass also covers types derived from run_stopped in Python.
  const bool stopped = run_stopped_type && PyObject_IsSubclass(type.ptr(), run_stopped_type) == 1;
  std::string text = stopped ? message : py::str(type.attr("__name__")).cast<std::string>();
  if (!stopped && !message.empty()) text += ": " + message;
  // Replacing single bytes is sound in UTF-8, since the bytes of a multi-byte character never
  // equal a newline or carriage return. A "\r\n" pair becomes two spaces.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// Fields whose standard conversion is enough are bound directly; names, timings, the table and the
// file list go through this module's converters, for their byte-exact names and their messages.
// Reading files or det_stat gives a new list, so rec.files.append(...) leaves the record unchanged
// and a changed list must be assigned back.
void bind_image_record(py::module_& m) {
  py::class_<image_record> cls(m, "image_record", R"doc(
What a folder run keeps of one image: its place in the listing, the times,
the result word, the class counts, the final table and the files written.
Picklable (the dict form of to_dict() is its state), so records can travel
between processes; od_pred(...)._predict_and_save_image makes one and a
folder_run_session takes it.
)doc");
  // The state constructor takes a plain handle, so it accepts an argument of any type and leaves
  // the type check to each_named_entry. That way a wrong argument gets the message about the
  // record state instead of pybind11's overload error.
  cls.def(py::init<>())
      .def(py::init([](py::handle state) { return record_from_py(state); }), py::arg("state"),
           "A record from a dict of fields as to_dict() gives them; fields left out keep "
           "their defaults. An unknown field is a KeyError, a value of the wrong type a "
           "TypeError naming the field.")
      .def_readwrite("index", &image_record::index, "Position in the listing, from 0.")
      .def_property(
          "name", [](const image_record& r) { return file_name_to_py(r.name); },
          [](image_record& r, py::handle v) { r.name = file_name_from_py(v, "image_record name"); },
          "File name as listed (os.fsdecode of its bytes).")
      .def_readwrite("failed", &image_record::failed, "The prediction gave no table.")
      .def_property(
          "failure", [](const image_record& r) { return file_name_to_py(r.failure); },
          [](image_record& r, py::handle v) { r.failure = file_name_from_py(v, "image_record failure"); },
          "Why, for a failed image.")
      .def_readwrite("restored", &image_record::restored,
                     "Read back from the report files of an earlier run.")
      .def_readwrite("tm", &image_record::tm, "Seconds: read + prediction + save.")
      .def_readwrite("tm_imread", &image_record::tm_imread, "Seconds reading and decoding.")
      .def_readwrite("tm_save", &image_record::tm_save, "Seconds of the save step.")
      .def_property(
          "tm_result", [](const image_record& r) { return timings_to_py(r.tm_result); },
          [](image_record& r, py::handle v) { r.tm_result = timings_from_py(v); },
          "The 8 prediction timings as pred_img gives them.")
      .def_readwrite("width", &image_record::width)
      .def_readwrite("height", &image_record::height)
      .def_readwrite("result_text", &image_record::result_text, "The result word.")
      .def_readwrite("det_stat", &image_record::det_stat, "Rows per class of the sorted classes.")
      .def_property(
          "dets", [](const image_record& r) { return table_to_py(r.dets); },
          [](image_record& r, py::handle v) { r.dets = table_from_py(v, "image_record dets"); },
          "The final table {class: float32 N x 5}.")
      .def_property(
          "files", [](const image_record& r) { return file_names_to_py(r.files); },
          [](image_record& r, py::handle v) { set_field(r, "files", v); },
          "Files written, relative to the result folder.")
      .def("to_dict", &record_to_py, "Every field as a plain dict (dets as float32 arrays).")
      .def(py::pickle([](const image_record& r) { return record_to_py(r); },
                      [](py::dict state) { return record_from_py(state); }))
      .def("__repr__", [](const image_record& r) {
        // The name is shown through Python's repr, which escapes the lone surrogates that stand
        // for bytes outside UTF-8. The plain str could not be encoded to a std::string in that
        // case.
        return fmt::format("image_record(index={}, name={}, {})", r.index,
                           py::repr(file_name_to_py(r.name)).cast<std::string>(),
                           r.failed ? "failed" : "result_text='" + r.result_text + "'");
      });
}

// The calls that do the run's work release the GIL, so other Python threads can go on predicting
// meanwhile. Code reached from them must take the GIL again before it touches a Python object.
void bind_session(py::module_& m) {
  py::class_<folder_run_session> cls(m, "folder_run_session", R"doc(
The reports of one folder run whose images are predicted elsewhere (other
threads, processes or machines). folder_run_session(detector, resume=False);
begin() sets detector._save_dir, lists the folder, opens tm.csv, detail.csv
and summary.txt (keeping an earlier run's lines when resuming) and the
exports, and returns (names, done); submit(record) takes the records of the
images not done, in any order, and writes their lines in listing order;
end() writes the summary. Used as a context manager, an exception leaving
the block writes the ended-early summary.
)doc");
  // The constructor receives the detector by reference; keep_alive<1, 2> ties its lifetime to the
  // session, so Python cannot collect the detector while the session object exists.
  cls.def(py::init<od_pred&, bool>(), py::arg("detector"), py::arg("resume") = false,
          py::keep_alive<1, 2>(),
          "A session whose hooks (result folder, start-up, teardown, summary lines) are the "
          "detector's.")
      .def(
          "begin",
          [](folder_run_session& s) {
            {
              // The inner block ends the release before the tuple is built, because creating
              // Python objects needs the GIL. A release_gil() guard as on submit would cover the
              // whole lambda, including that step.
              py::gil_scoped_release release;
              s.begin();
            }
            return py::make_tuple(file_names_to_py(s.names()), py::cast(s.done()));
          },
          "Opens the run; returns (names, done): the .jpg names in listing order and, for "
          "each, whether an earlier run did it already (resume).")
      .def_property_readonly("img_dir", &folder_run_session::img_dir, "The image folder.")
      .def_property_readonly("save_dir", &folder_run_session::save_dir, "The result folder.")
      .def_property_readonly(
          "names", [](const folder_run_session& s) { return file_names_to_py(s.names()); },
          "The listing (os.fsdecode of each name's bytes).")
      .def_property_readonly("done", &folder_run_session::done,
                             "Per name: done by an earlier run.")
      .def_property_readonly("keys", &folder_run_session::keys,
                             "The class names of the count columns.")
      .def_property_readonly("released", &folder_run_session::released,
                             "Images whose lines are written, restored ones included.")
      .def_property_readonly("total", &folder_run_session::total, "Images listed.")
      .def_property_readonly("complete", &folder_run_session::complete,
                             "Whether every image is released.")
      .def("submit", &folder_run_session::submit, py::arg("record"), release_gil(),
           "Hands in the record of image record.index; released in listing order. A record "
           "outside the listing or handed in twice raises.")
      .def("end", &folder_run_session::end, release_gil(),
           "Finishes the exports, calls pred_file_teardown, writes summary.txt and closes the "
           "reports. Raises when images are missing.")
      .def("end_early", &folder_run_session::end_early, py::arg("why"), release_gil(),
           "Writes the summary of the images released with a last line saying the run ended "
           "early because of `why`, and closes the reports.")
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__",
          [](folder_run_session& s, py::handle type, py::handle value, py::handle) {
            // A block left normally does nothing here, so the caller has to call end() inside it
            // to get the summary. An exception raised by end() itself within the block also
            // arrives here and leads to end_early.
            if (!type.is_none()) {
              // The text is made while the GIL is still held, since it reads Python objects;
              // end_early then needs only the C++ string.
              const std::string why = exception_text(type, value);
              py::gil_scoped_release release;
              s.end_early(why);
            }
            return false;
          },
          "An exception leaving the block writes the ended-early summary; it is not "
          "swallowed.");
}

}  // namespace

// image_record is bound before the session so that the signature pybind11 generates for submit
// shows its Python name rather than the C++ one.
void bind_folder_run(py::module_& m) {
  bind_image_record(m);
  bind_session(m);
  // Being static, this object holds a reference to the exception type for the life of the process,
  // which keeps the bare pointer in run_stopped_type valid. With no base given, the type derives
  // from Python's Exception.
  static py::exception<run_stopped> stopped(m, "run_stopped");
  stopped.doc() =
      "A folder run ended on a stop request (a signal); leaving a folder_run_session's block "
      "with it writes its message alone as the summary's reason.";
  run_stopped_type = stopped.ptr();
  // The C++ exception is constructed only for its message and is not thrown. The message is copied
  // into a std::string before the temporary, which owns the text of what(), is destroyed.
  m.def(
      "run_stop_reason", [](int signal) { return std::string(run_stopped(signal).what()); },
      py::arg("signal"),
      "Why a run asked to stop by `signal` ended, as the summary's last line and od_pred's "
      "error say it: \"the run was stopped by SIGTERM (signal 15)\".");
}

}  // namespace odp::py_host
