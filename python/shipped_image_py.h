#pragma once
// The per-image step of a cluster run whose hosts share no storage, for the
// Dask runner: reading an image to ship on the client, predicting it from
// its bytes on a worker, writing the files that come back.
#include "conversions.h"

namespace odp::py_host {

// od_pred.read_image_to_ship, od_pred.od_pred._predict_shipped_image,
// od_pred.result_path_problem and od_pred.write_result_files.
// After the class od_pred is bound.
void bind_shipped_image(py::module_& m);

}  // namespace odp::py_host
