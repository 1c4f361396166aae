#pragma once

// One owner for every handle a C library gives out: std::unique_ptr with the library's release
// function as its deleter, e.g.
//   using TiffHandle = std::unique_ptr<TIFF, handles::Release<TIFFClose>>;
// The handle is released on every path out of its scope. A release function that takes more than
// the handle (giflib's close) needs a deleter of its own.
namespace halvo::handles {

template <auto release>
struct Release {
  template <class T>
  void operator()(T* pointer) const noexcept {
    if (pointer != nullptr) {
      release(pointer);
    }
  }
};

}  // namespace halvo::handles
