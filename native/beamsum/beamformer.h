// The beamformer classes _beamsum_host and _beamsum_device.
#pragma once

#include <Python.h>

#include "combos.h"
#include "sorvek/beamformer/beamformer_device.h"
#include "sorvek/beamformer/beamformer_host.h"

namespace beamsum {

template <Side S> struct EngineOf;
template <> struct EngineOf<Side::kHost> { using type = sorvek::BeamformerHost; };
template <> struct EngineOf<Side::kDevice> { using type = sorvek::BeamformerDevice; };

struct MethodTable;  // the 294 bodies of one class (vtable.h)

// Layout: object header, method table, engine, image shape.
template <Side S>
struct BeamformerObject {
    PyObject_HEAD
    const MethodTable* vtab;
    typename EngineOf<S>::type* _thisptr;
    PyObject* size_image;
};

extern PyTypeObject HostType;
extern PyTypeObject DeviceType;

template <Side S>
inline PyTypeObject* type_of() {
    return S == Side::kHost ? &HostType : &DeviceType;
}

// The method tables, filled by the families before the classes are readied.
extern MethodTable g_host_table;
extern MethodTable g_device_table;

}  // namespace beamsum
