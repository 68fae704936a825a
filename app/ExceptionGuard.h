// No exception leaves Qt's dispatch: the application object (KvApplication.h) catches what an event handler
// or slot lets through and hands it to the handler the main window installs, and Guarded()
// wraps code that runs outside an event (timer callbacks, direct calls from tests).
#pragma once

#include <functional>
#include <string>

namespace kv {

// The application's exception handler; gets the message of the exception.
using TExceptionHandler = std::function<void(const std::string& message)>;
void SetApplicationExceptionHandler(TExceptionHandler handler);
// Hands the exception being handled (inside a catch block) to the application's handler;
// without a handler the message goes to the log.
void HandleCurrentException();

template <class F>
void Guarded(F&& body) {
    try {
        body();
    } catch (...) {
        HandleCurrentException();
    }
}

} // namespace kv
