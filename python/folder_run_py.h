#pragma once
// The folder run's pieces for Python hosts that drive a run themselves
// (the Dask runner): the image record as a picklable object and the
// folder run session that writes the reports from records computed
// anywhere.
#include "conversions.h"

namespace odp::py_host {

// od_pred.image_record and od_pred.folder_run_session.
void bind_folder_run(py::module_& m);

}  // namespace odp::py_host
