// The 7-Zip library's numbers as the format table's rows and the binding (formats/other/SevenZip)
// use them: the binding's format numbers and the handler ids of the library's class ids.
#pragma once

#include <cstdint>

namespace kv {

// The format numbers of the component.
enum : std::int32_t {
    sz7z = 0,
    szXz = 1,
    szWim = 2,
    szLzma = 3,
    szCpio = 4,
    szRpm = 5,
    szDeb = 6,
    szChm = 7,
    szDmg = 8,
    szXar = 9,
    szHfs = 10,
    szNtfs = 11,
    szFat = 12,
    szVhd = 13,
    szMbr = 14,
    szLzh = 15,
    szIso = 16,
    szTar = 17,
    szGZip = 18,
    szBZip2 = 19,
    szZ = 20,
    szMsi = 21,
    szZip = 22,
    szNsis = 23,
    szZstd = 24,
    szBase64 = 25,
    szRar = 50,
    szArj = 51,
    szCab = 52,
};

// Handler ids (the xx of the library's class id) used by the component.
enum : std::uint8_t {
    kHandlerZip = 0x01,
    kHandlerBZip2 = 0x02,
    kHandlerRar = 0x03,
    kHandlerArj = 0x04,
    kHandlerZ = 0x05,
    kHandlerLzh = 0x06,
    kHandler7z = 0x07,
    kHandlerCab = 0x08,
    kHandlerNsis = 0x09,
    kHandlerLzma = 0x0A,
    kHandlerXz = 0x0C,
    kHandlerZstd = 0x0E,
    kHandlerBase64 = 0xC5,
    kHandlerNtfs = 0xD9,
    kHandlerFat = 0xDA,
    kHandlerMbr = 0xDB,
    kHandlerVhd = 0xDC,
    kHandlerUdf = 0xE0,
    kHandlerXar = 0xE1,
    kHandlerHfs = 0xE3,
    kHandlerDmg = 0xE4,
    kHandlerMsi = 0xE5,
    kHandlerWim = 0xE6,
    kHandlerIso = 0xE7,
    kHandlerChm = 0xE9,
    kHandlerRpm = 0xEB,
    kHandlerDeb = 0xEC,
    kHandlerCpio = 0xED,
    kHandlerTar = 0xEE,
    kHandlerGZip = 0xEF,
};

// The library's handler of a format number (ISO images are tried as UDF first); 0 for none.
constexpr std::uint8_t SevenZipHandlerOf(std::int32_t FormatNumber) {
    switch (FormatNumber) {
    case sz7z: return kHandler7z;
    case szXz: return kHandlerXz;
    case szWim: return kHandlerWim;
    case szLzma: return kHandlerLzma;
    case szCpio: return kHandlerCpio;
    case szRpm: return kHandlerRpm;
    case szDeb: return kHandlerDeb;
    case szChm: return kHandlerChm;
    case szDmg: return kHandlerDmg;
    case szXar: return kHandlerXar;
    case szHfs: return kHandlerHfs;
    case szNtfs: return kHandlerNtfs;
    case szFat: return kHandlerFat;
    case szVhd: return kHandlerVhd;
    case szMbr: return kHandlerMbr;
    case szLzh: return kHandlerLzh;
    case szIso: return kHandlerUdf;
    case szTar: return kHandlerTar;
    case szGZip: return kHandlerGZip;
    case szBZip2: return kHandlerBZip2;
    case szZ: return kHandlerZ;
    case szMsi: return kHandlerMsi;
    case szZip: return kHandlerZip;
    case szNsis: return kHandlerNsis;
    case szZstd: return kHandlerZstd;
    case szBase64: return kHandlerBase64;
    case szRar: return kHandlerRar;
    case szArj: return kHandlerArj;
    case szCab: return kHandlerCab;
    default: return 0;
    }
}

} // namespace kv
