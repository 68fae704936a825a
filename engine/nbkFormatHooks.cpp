/*
 * Holds the formats' registrations in one vector, created on first use so that static initialisers
 * can register; a lookup returns a pointer into it, which a later push_back may invalidate.
 */
#include "engine/nbkFormatHooks.h"

namespace kv {

namespace {
std::vector<TEngineFormat>& Registered() {
    static std::vector<TEngineFormat> formats;
    return formats;
}
} // namespace

void RegisterEngineFormat(const TEngineFormat& Format) {
    for (TEngineFormat& f : Registered()) {
        // An equal set is overwritten in place, keeping its turn in the order.
        if (f.Types == Format.Types) {
            f = Format;
            return;
        }
    }
    Registered().push_back(Format);
}

const std::vector<TEngineFormat>& EngineFormats() {
    return Registered();
}

const TEngineFormat* EngineFormatFor(TArcType Type) {
    for (const TEngineFormat& f : Registered())
        if (f.Types.Contains(Type)) return &f;
    return nullptr;
}

} // namespace kv
