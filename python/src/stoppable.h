// Ctrl-C for the bindings' own long loops, as a module call has it (front.cpp's runCall): from
// Python's main thread under its own SIGINT handler, a Ctrl-C requests the loop's stop, which
// the loop asks for between its pieces of work; the outputs are then dropped and the
// KeyboardInterrupt raised. The interrupt watcher itself stays in front.cpp.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <utility>

#include "rollmid/parallel.h"
#include "yx/host.h"

namespace yx::front {

// Whether a Ctrl-C can stop a call made now: on Python's main thread, under Python's default
// SIGINT handler (a program's own handler might not raise, and the call should then go on).
// With the GIL held.
bool ctrlCStops();

// Joins the interrupt watch for one call, so that a Ctrl-C requests `stop`; the destructor
// leaves it. With the GIL held.
class CtrlCArmed {
public:
    explicit CtrlCArmed(yx::host::CallStop* stop);
    ~CtrlCArmed();
    CtrlCArmed(const CtrlCArmed&) = delete;
    CtrlCArmed& operator=(const CtrlCArmed&) = delete;

private:
    void* watch_;
};

// Runs compute(stopped) with the GIL released; a Ctrl-C skips what `stopped` guards and
// raises KeyboardInterrupt here. Python's signal handlers run as the call ends.
template <class F>
void runStoppable(F&& compute) {
    namespace py = pybind11;
    if (!ctrlCStops()) {
        py::gil_scoped_release nogil;
        compute(rollmid::StopCheck());
        return;
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    yx::host::CallStop stop;
    std::exception_ptr error;
    {
        CtrlCArmed armed(&stop);
        py::gil_scoped_release nogil;
        try {
            compute(rollmid::StopCheck([&stop] { return stop.requested(); }));
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (error) std::rethrow_exception(error);
}

}  // namespace yx::front
