// Reading a bounded image out of the bytes of an HDF5 file (the LIME image
// explainer's payloads); see image_payload.cpp.
#pragma once

#include "kv/toolkit.hpp"

#include <functional>
#include <string>

namespace image_payload {

// What the explainer holds an image to, applied here to what the payload
// declares, before anything is read.
struct ImageRules {
  // Text of a shape whose height x width exceeds the pixel limit, else empty.
  std::function<std::string(pybind11::handle shape)> too_many_pixels;
  // Whether an image of this shape is explained (None: a dataset without a dataspace).
  std::function<bool(pybind11::handle shape)> shape_ok;
  // The plain error raised when it is not.
  const char* shape_message;
};

// The array of the payload's dataset "data", read whole once the payload has
// passed its checks; a refused payload raises a ValueError naming the reason.
pybind11::object read(pybind11::object encoded_image, const ImageRules& rules);

// Binds the module whose globals the reader looks up at call time, and
// imports them there (np, uuid, os, zlib, mkdtemp, h5py).
void bind(pybind11::module_ m);

}  // namespace image_payload
