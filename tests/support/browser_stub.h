#pragma once
// A stand-in for the desktop's xdg-open (see StubProgram): a test sees exactly what the program asked the desktop
// to open, and nothing is opened.

#include "support/stub_program.h"

namespace test_support {

class BrowserStub : public StubProgram {
 public:
  BrowserStub() : StubProgram("xdg-open") {}
};

}  // namespace test_support
