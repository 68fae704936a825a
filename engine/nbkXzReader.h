// The narrow reader of XZ entry data: the ZIP reader keeps an entry's packed XZ data (ZIP
// method 95) in a private temporary file and hands that file here; its output comes back
// in blocks. The ZIP reader's decoder goes through the 7-Zip binding
// (formats/other/SevenZipXz) and falls back to the liblzma reader of this unit when the
// library is not there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kv {

// Takes one block of output; false when it could not (the decoding then stops).
using TXzSink = std::function<bool(const std::uint8_t* Data, std::size_t Count)>;

class IXzFileReader {
public:
    virtual ~IXzFileReader() = default;
    // Decodes the whole XZ file Source (one stream or several in a row) into Sink.
    // Progress gets the output bytes so far and answers false to cancel. True when every
    // stream was complete, its integrity checks passed and Sink took every block.
    virtual bool ReadXzFile(const std::string& Source, const TXzSink& Sink,
                            const std::function<bool(std::uint64_t Done)>& Progress) = 0;
};

// One XZ entry: its packed bytes, taken through Read until it answers 0 (never more than
// PackedSize are asked for), go to a temporary file created exclusively in the private
// temporary folder (mode 0600), which Reader then decodes into Sink. The file is deleted in
// every case. A set Cancel flag stops the copy; so does a failing Read (negative answer).
// True when Reader answered true. With UnpackedSize known (0 or more), no block is decoded
// with a larger dictionary than that size needs (BoundXzDictionaries).
bool DecodeXzEntry(IXzFileReader& Reader,
                   const std::function<std::int64_t(std::uint8_t*, std::int64_t)>& Read,
                   std::int64_t PackedSize, const TXzSink& Sink,
                   const std::function<bool(std::uint64_t Done)>& Progress, const bool* Cancel = nullptr,
                   std::int64_t UnpackedSize = -1);

// A block's LZMA filter names the dictionary its decoder allocates (up to 1.5 GB), whatever
// the size of the data. No match reaches further back than the output so far, so a dictionary
// of the data's whole size decodes the same data: every block header of the XZ file Fd that
// asks for more than Bound bytes (at least 4 KB) is rewritten with that bound, its CRC with
// it. A file whose index cannot be read is left as it is (its decoder then fails on it).
// False when a header could not be rewritten.
bool BoundXzDictionaries(int Fd, std::uint64_t Bound);

// liblzma, with a memory limit of 1 GiB for the decoder (a stream asking for more fails).
std::unique_ptr<IXzFileReader> CreateLzmaXzFileReader();

} // namespace kv
