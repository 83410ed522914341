// The capture package's surface: the wire contract, the child and its
// diagnostics under one include. It holds no logic of its own.
#pragma once

#include "daemon/capture/child.hpp"
#include "daemon/capture/diag.hpp"
#include "daemon/capture/wire.hpp"

namespace murvex::daemon::capture {

using namespace wire;  // every name of the wire contract

using child::CaptureRing;
using child::DEVICE_UID_ENV;
using child::resolve_stream_factory;
using child::RING_MAX;
using child::run_capture_child;
using child::run_capture_child_guarded;
using child::STREAM_FACTORY_ENV;

using diag::CA_OBJECT_SYSTEM;
using diag::CA_SCOPE_GLOBAL;
using diag::CA_SEL_DEFAULT_INPUT;
using diag::CA_SEL_DEVICES;
using diag::CA_SEL_NOMINAL_RATE;
using diag::CA_SEL_RUNNING_SOMEWHERE;
using diag::CA_SYSTEM_SELECTORS;
using diag::CA_DEVICE_SELECTORS;
using diag::CaptureDiag;
using diag::fourcc;
using diag::read_callback_qos;

}  // namespace murvex::daemon::capture
