/*
 * Turns the exception in flight into text and passes it to one process-wide handler, or to Qt's
 * log when none is set or the handler itself throws.
 */
#include "app/ExceptionGuard.h"

#include <QDebug>
#include <exception>

namespace kv {

namespace {
TExceptionHandler gHandler;

std::string CurrentMessage() {
    try {
        // Rethrows the current exception to learn its type; outside a catch block this would
        // terminate the program.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}
} // namespace

void SetApplicationExceptionHandler(TExceptionHandler handler) {
    gHandler = std::move(handler);
}

void HandleCurrentException() {
    const std::string message = CurrentMessage();
    try {
        if (gHandler)
            gHandler(message);
        else
            qWarning("kvzip: %s", message.c_str());
    } catch (...) {
        qWarning("kvzip: the exception handler failed on: %s", message.c_str());
    }
}

} // namespace kv
