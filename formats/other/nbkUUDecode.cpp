// Text-encoded files: uuencode, xxencode and Base64.
//
// A uuencoded or xxencoded file:
//
//   [table                       ]  optional custom alphabet: the next two lines
//   [<32 characters>             ]    hold the 64 characters (first line from
//   [<32 characters>             ]    position 0, second from position 32)
//   begin <mode> <name>
//   <len><4 characters per 3 bytes>   full lines begin 'M' (UU) or 'h' (XX): 45 bytes
//   ...
//   end
//
// The first character of a data line is the byte count in the alphabet; the remaining
// characters carry 6 bits each (the published uuencode packing). "begin-base64 <mode> <name>"
// opens Base64 lines that end with "====". A MIME attachment is found by the header pair
//
//   Content-Transfer-Encoding: Base64
//   Content-Disposition: attachment; filename="<name>"
//
// and ends at the boundary line ("--=..."); a boundary followed by another attachment starts
// the next file. Data that runs out without an end line continues in the next numbered part
// (data.uue, data.uu2, ...); the mode "999" writes one file per part.
//
// Every input byte is one character. Names keep only their last path component. No output
// may replace the input it is decoded from. All positions are bounded by the buffers below.
#include "formats/other/nbkUUDecode.h"

#include "engine/nbkBase.h"
#include "engine/nbkDiskManager.h"
#include "engine/nbkGbls.h"
#include "formats/nbkNorbeck.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <vector>

namespace kv {

namespace {

constexpr std::int32_t kBlock = 32768;
// The longest line the readers take, and room behind it for a line whose count character
// asks for more than it holds (63 bytes need 84 characters) and for a carried Base64 group.
constexpr std::int32_t kLineMax = 257;
constexpr std::int32_t kLineBuf = 512;
constexpr const char* kXXAlphabet = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::array<char, 64> UUAlphabet() {
    std::array<char, 64> a{};
    a[0] = '`';
    for (int i = 1; i < 64; ++i)
        a[static_cast<std::size_t>(i)] = static_cast<char>(32 + i);
    return a;
}

std::array<char, 64> XXAlphabet() {
    std::array<char, 64> a{};
    std::memcpy(a.data(), kXXAlphabet, 64);
    return a;
}

int B64Value(std::uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool StartsNoCase(const std::uint8_t* line, std::int32_t len, const char* prefix) {
    const auto n = static_cast<std::int32_t>(std::strlen(prefix));
    if (len < n) return false;
    for (std::int32_t i = 0; i < n; ++i) {
        const auto a = static_cast<unsigned char>(line[i]);
        const auto b = static_cast<unsigned char>(prefix[i]);
        if (std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
}

bool Starts(const std::uint8_t* line, std::int32_t len, const char* prefix) {
    const auto n = static_cast<std::int32_t>(std::strlen(prefix));
    return len >= n && std::memcmp(line, prefix, static_cast<std::size_t>(n)) == 0;
}

// The last component of a stored name: "../x" and "/etc/x" give "x".
std::string LastComponent(std::string name) {
    while (!name.empty() && (name.back() == '\r' || name.back() == ' '))
        name.pop_back();
    const auto at = name.find_last_of("/\\");
    return at == std::string::npos ? name : name.substr(at + 1);
}

// The name of a begin line after its keyword: mode digits, one space, the rest. A name
// without an extension that holds a space ends before it.
std::string NameAfterMode(const std::string& rest, std::string& mode) {
    std::size_t i = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9')
        ++i;
    mode = rest.substr(0, i);
    if (i < rest.size() && rest[i] == ' ') ++i;
    std::string name = LastComponent(rest.substr(i));
    if (name.find('.') == std::string::npos) {
        const auto sp = name.find(' ');
        if (sp != std::string::npos) name.resize(sp);
    }
    return name;
}

} // namespace

// The state of one decoding run.
struct TUUState {
    std::int32_t MaxMem = kBlock;
    std::vector<std::uint8_t> inbuf;
    std::vector<std::uint8_t> outbuf;
    std::int32_t BytesRead = 0;
    std::int32_t CurInbufPos = 0; // the next character of the block
    std::int64_t BlockStart = 0;  // input position of the block's first byte
    std::int32_t OutBufPos = 0;
    std::int32_t CharsRead = 0; // characters the last line read took
    bool EndOfFile = false;
    bool LineCut = false; // the last GetString line filled the line limit
    std::array<char, 64> XXtable = XXAlphabet();
    std::array<char, 64> UUtable = UUAlphabet();
    std::array<std::int32_t, 257> NNmap{}; // index c + 1
    std::uint8_t iXXlen = 'h';
    std::int32_t iNNlen = 0;
    std::uint8_t chFirst = 0;
    std::int32_t FirstLineChars = -1; // characters after the count on the first data line
    std::array<std::uint8_t, kLineBuf> abLine{};
    std::int32_t LineLen = 0;
    TDecodeMethod Method = uudecode;
    bool PerPart = false;
    // The current block was not asked for: it is read past, written nowhere and told to nobody.
    bool Skip = false;
    std::int32_t Carry = 0; // Base64 characters of a cut line waiting for their group
    std::array<std::uint8_t, 4> CarryBuf{};

    std::int32_t Map(std::uint8_t c) const { return NNmap[static_cast<std::size_t>(c) + 1]; }
};

TUUDecode::TUUDecode() {
    NextVolumeName = nvChangeExt;
    VolumeLongFilenames = false;
    MaxHeaderLines = 100;
}

TUUDecode::~TUUDecode() = default;

// ---------------------------------------------------------------------------
// Character input and output

std::int32_t TUUDecode::GetNextChar(TMStream32* Infile) {
    TUUState& s = *fState;
    if (s.CurInbufPos >= s.BytesRead) {
        const std::int64_t want = std::min<std::int64_t>({kBlock, Bytes_To_Go, s.MaxMem});
        std::int32_t got = 0;
        s.BlockStart = Infile->Position();
        if (want > 0)
            got =
                ReadBlock(Infile, nullptr, s.inbuf.data(), false, 0, static_cast<std::int32_t>(want), dtData);
        ProgressPosUnpacked = Bytes_To_Go;
        doBranchProgress(static_cast<std::uint64_t>(FLOF), static_cast<std::uint64_t>(FLOF),
                         static_cast<std::uint64_t>(std::max<std::int64_t>(FLOF - Bytes_To_Go, 0)));
        s.BytesRead = 0;
        s.CurInbufPos = 0;
        if (got <= 0) {
            s.EndOfFile = true;
            Bytes_To_Go = 0;
            return 0;
        }
        s.BytesRead = got;
    }
    --Bytes_To_Go;
    return s.inbuf[static_cast<std::size_t>(s.CurInbufPos++)];
}

void TUUDecode::GiveBack(TMStream32* Infile, std::int64_t N) {
    TUUState& s = *fState;
    if (N <= 0) return;
    if (N <= s.CurInbufPos) {
        s.CurInbufPos -= static_cast<std::int32_t>(N);
    } else {
        Infile->SetPosition(s.BlockStart + s.CurInbufPos - N);
        s.BytesRead = s.CurInbufPos = 0;
    }
    Bytes_To_Go += N;
    s.EndOfFile = false;
}

std::int32_t TUUDecode::GetString(TMStream32* Infile) {
    TUUState& s = *fState;
    std::int32_t n = 0;
    s.LineCut = false;
    for (;;) {
        const std::int32_t c = GetNextChar(Infile);
        if (s.EndOfFile) {
            s.abLine[static_cast<std::size_t>(n)] = 0;
            s.LineLen = n;
            return n - 1;
        }
        s.abLine[static_cast<std::size_t>(n++)] = static_cast<std::uint8_t>(c);
        if (c == '\n') {
            s.abLine[static_cast<std::size_t>(n)] = 0;
            s.LineLen = n - 1;
            return n - 1;
        }
        if (n >= kLineMax) {
            s.abLine[static_cast<std::size_t>(n)] = 0;
            s.LineLen = n;
            s.LineCut = true;
            return 0;
        }
    }
}

std::int32_t TUUDecode::fgets(TMStream32* Infile, std::int32_t MaxLen) {
    TUUState& s = *fState;
    std::int32_t n = 0;
    s.CharsRead = 0;
    const std::int32_t limit = std::min(MaxLen, kLineMax);
    for (;;) {
        const std::int32_t c = GetNextChar(Infile);
        if (s.EndOfFile) {
            s.abLine[static_cast<std::size_t>(n)] = 0;
            s.LineLen = n;
            return -1;
        }
        ++s.CharsRead;
        if (c == '\n') break;
        if (c == '\r') continue;
        s.abLine[static_cast<std::size_t>(n++)] = static_cast<std::uint8_t>(c);
        if (n >= limit) break;
    }
    s.abLine[static_cast<std::size_t>(n)] = 0;
    s.LineLen = n;
    return n;
}

void TUUDecode::FlushOutput(TMStream32*& Outfile) {
    TUUState& s = *fState;
    if (s.OutBufPos <= 0) return;
    const std::int32_t n = s.OutBufPos;
    s.OutBufPos = 0;
    if (s.Skip) return;
    if (ExtractWriteBlock(Outfile, s.outbuf.data(), false, 0, n, dtData) == 0) doWriteError();
}

void TUUDecode::WriteBuf(TMStream32*& Outfile, const std::uint8_t* Buf, std::int32_t Len) {
    TUUState& s = *fState;
    for (std::int32_t i = 0; i < Len; ++i) {
        if (s.OutBufPos >= s.MaxMem - 1) FlushOutput(Outfile);
        s.outbuf[static_cast<std::size_t>(s.OutBufPos++)] = Buf[i];
    }
}

// ---------------------------------------------------------------------------
// Line decoders

std::int32_t TUUDecode::Decode_Line(const std::uint8_t* Line, std::int32_t NumBytes, std::uint8_t* Out) {
    const TUUState& s = *fState;
    auto v = [&](std::uint8_t c) {
        const std::int32_t x = s.Map(c);
        return static_cast<std::uint32_t>(x < 0 ? 0 : x);
    };
    std::int32_t written = 0;
    for (std::int32_t i = 0; written < NumBytes; i += 4) {
        const std::uint32_t c1 = v(Line[i]), c2 = v(Line[i + 1]), c3 = v(Line[i + 2]), c4 = v(Line[i + 3]);
        const std::uint8_t b[3] = {static_cast<std::uint8_t>((c1 << 2) | (c2 >> 4)),
                                   static_cast<std::uint8_t>((c2 << 4) | (c3 >> 2)),
                                   static_cast<std::uint8_t>((c3 << 6) | c4)};
        for (int k = 0; k < 3 && written < NumBytes; ++k)
            Out[written++] = b[k];
    }
    return NumBytes;
}

std::int32_t TUUDecode::DecodeBase64(const std::uint8_t* pInput, std::uint8_t* pOutput, std::int32_t Size) {
    std::int32_t out = 0;
    for (std::int32_t g = 0; g + 4 <= Size; g += 4) {
        const std::uint8_t* p = pInput + g;
        auto v = [](std::uint8_t c) { return static_cast<std::uint32_t>(std::max(B64Value(c), 0)); };
        const std::uint32_t c1 = v(p[0]), c2 = v(p[1]), c3 = v(p[2]), c4 = v(p[3]);
        pOutput[out++] = static_cast<std::uint8_t>((c1 << 2) | (c2 >> 4));
        if (p[2] == '=') continue;
        pOutput[out++] = static_cast<std::uint8_t>((c2 << 4) | (c3 >> 2));
        if (p[3] == '=') continue;
        pOutput[out++] = static_cast<std::uint8_t>((c3 << 6) | c4);
    }
    return out;
}

void TUUDecode::DecodeBase64(const std::string& sLine, std::int32_t NumBytes, TMStream32* Outfile) {
    if (!fState) return;
    NumBytes = std::min<std::int32_t>(NumBytes, static_cast<std::int32_t>(sLine.size()));
    for (std::int32_t g = 0; g + 4 <= NumBytes; g += 4) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(sLine.data() + g);
        std::int32_t n = 3;
        if (p[0] == '=')
            n = 0;
        else if (p[2] == '=')
            n = 1;
        else if (p[3] == '=')
            n = 2;
        auto v = [](std::uint8_t c) { return static_cast<std::uint32_t>(std::max(B64Value(c), 0)); };
        const std::uint32_t c1 = v(p[0]), c2 = v(p[1]), c3 = p[2] == '=' ? 0 : v(p[2]),
                            c4 = p[3] == '=' ? 0 : v(p[3]);
        const std::uint8_t b[3] = {static_cast<std::uint8_t>((c1 << 2) | (c2 >> 4)),
                                   static_cast<std::uint8_t>((c2 << 4) | (c3 >> 2)),
                                   static_cast<std::uint8_t>((c3 << 6) | c4)};
        WriteBuf(Outfile, b, n);
    }
}

// ---------------------------------------------------------------------------
// Alphabet

namespace {

// Whether a data line of Chars characters after its count fits a count of N bytes (4 characters
// per 3 bytes; a character more or fewer for encoders that pad or trim the line).
bool LineFitsCount(std::int32_t chars, std::int32_t n) {
    const std::int32_t expected = (n + 2) / 3 * 4;
    return n >= 1 && n <= 45 && chars >= expected - 1 && chars <= expected + 1;
}

} // namespace

void TUUDecode::EncMethodSetup(bool notable) {
    TUUState& s = *fState;
    if (notable) {
        // The first data line tells the alphabet: a full line by its count, a shorter one (a
        // file of less than 45 bytes) by the count that fits its length in either alphabet.
        bool uu = s.chFirst == 'M';
        bool xx = s.chFirst == s.iXXlen;
        if (!uu && !xx && s.FirstLineChars >= 0) {
            const auto xxCount = [&](std::uint8_t c) -> std::int32_t {
                const auto at = std::find(s.XXtable.begin(), s.XXtable.end(), static_cast<char>(c));
                return at == s.XXtable.end() ? -1 : static_cast<std::int32_t>(at - s.XXtable.begin());
            };
            uu = LineFitsCount(s.FirstLineChars, static_cast<std::int32_t>(s.chFirst) - 0x20);
            xx = !uu && LineFitsCount(s.FirstLineChars, xxCount(s.chFirst));
        }
        if (uu) {
            s.XXtable = s.UUtable;
            s.iXXlen = 'M';
        } else if (!xx) {
            RaiseError(fFileName, "", fArchiveFile, kErrUnsupportedMethod);
        }
    } else {
        s.iXXlen = s.chFirst;
    }
    s.NNmap.fill(-2);
    for (std::int32_t i = 0; i < 64; ++i) {
        const auto c = static_cast<std::uint8_t>(s.XXtable[static_cast<std::size_t>(i)]);
        if (s.Map(c) == -2) s.NNmap[static_cast<std::size_t>(c) + 1] = i;
    }
    s.NNmap[static_cast<std::size_t>(' ') + 1] = 0;
    s.NNmap[0] = -1;
    s.iNNlen = s.Map(s.iXXlen);
}

void TUUDecode::get_encmethod(TMStream32* Infile, bool notable) {
    TUUState& s = *fState;
    // The first data line is read and given back: its first character and its length.
    s.chFirst = 0;
    s.FirstLineChars = -1;
    const std::int32_t len = fgets(Infile, 256);
    if (s.LineLen > 0) {
        s.chFirst = s.abLine[0];
        std::int32_t chars = s.LineLen - 1;
        while (chars > 0 && s.abLine[static_cast<std::size_t>(chars)] == ' ')
            --chars;
        s.FirstLineChars = len < 0 && s.LineLen == 0 ? -1 : chars;
    }
    GiveBack(Infile, s.CharsRead);
    EncMethodSetup(notable);
}

// ---------------------------------------------------------------------------
// Header search

std::string TUUDecode::get_outfname(TMStream32* Infile) {
    TUUState& s = *fState;
    std::string name;
    bool notable = true;
    std::int32_t lines = 0;
    auto text = [&](std::int32_t from) {
        return std::string(reinterpret_cast<const char*>(s.abLine.data()) + from,
                           static_cast<std::size_t>(std::max(s.LineLen - from, 0)));
    };
    while (lines < MaxHeaderLines) {
        std::int32_t len = fgets(Infile, 256);
        ++lines;
        if (len < 0) break;
        const std::uint8_t* line = s.abLine.data();
        if (len >= 33 && StartsNoCase(line, len, "Content-Transfer-Encoding: Base64")) {
            len = fgets(Infile, 256);
            ++lines;
            if (len < 0) break;
            if (!StartsNoCase(line, len, "Content-Disposition: attachment; filename=\"")) continue;
            std::int64_t at = 43;
            name = LastComponent(GetFilenameFromBuffer(reinterpret_cast<const char*>(line), len, at));
            // The data begins with the first full line, or with the first line after the
            // blank line that ends the part's headers (a short attachment has no full line).
            bool blankSeen = false;
            while (lines < MaxHeaderLines - 1) {
                len = fgets(Infile, 256);
                ++lines;
                if (len < 0) break;
                if (len == 76 || (blankSeen && len > 0)) break;
                if (len == 0) blankSeen = true;
            }
            Algorithm = B64Decode;
            s.Method = B64Decode;
            if (len >= 0) GiveBack(Infile, s.CharsRead);
            return name;
        }
        if (Starts(line, len, "begin ") || Starts(line, len, "begin-")) {
            const bool base64 = text(0).find("base64 ") != std::string::npos;
            std::string mode;
            name = NameAfterMode(text(base64 ? 13 : 6), mode);
            s.PerPart = mode == "999";
            if (base64) {
                s.Method = B64Decode;
            } else {
                s.Method = uudecode;
                get_encmethod(Infile, notable);
            }
            return name;
        }
        if (Starts(line, len, "table")) {
            std::array<char, 64> table{};
            table.fill(' ');
            for (int part = 0; part < 2; ++part) {
                const std::int32_t n = fgets(Infile, 256);
                ++lines;
                if (n < 0) return {};
                for (std::int32_t i = 0; i < std::min(n, 32); ++i)
                    table[static_cast<std::size_t>(part * 32 + i)] =
                        static_cast<char>(s.abLine[static_cast<std::size_t>(i)]);
            }
            s.XXtable = table;
            notable = false;
            continue;
        }
        if (Starts(line, len, "charmap")) {
            // The 64 characters after the keyword and its separator form the alphabet.
            const std::string rest = text(8);
            if (rest.size() >= 64) std::memcpy(s.XXtable.data(), rest.data(), 64);
            notable = false;
            continue;
        }
        if (s.EndOfFile) break;
    }
    return {};
}

bool TUUDecode::get_start(TMStream32* Infile, std::string& Name) {
    TUUState& s = *fState;
    FLOF = Bytes_To_Go = TotalPackedSize = Infile->GetSize();
    s.EndOfFile = false;
    s.BytesRead = s.CurInbufPos = s.OutBufPos = 0;
    s.BlockStart = 0;
    s.Carry = 0;
    s.chFirst = 0;
    Infile->SetPosition(0);
    Name.clear();
    for (;;) {
        const std::int32_t c = GetNextChar(Infile);
        if (s.EndOfFile) return true;
        if (c == s.iXXlen && s.Method != B64Decode) {
            GiveBack(Infile, 1);
            const std::string ext = "line starting with " + std::to_string(c) + " found before \"begin\"";
            RaiseErrorStr(VolumeName, ext.substr(0, 255), "0", kErrLineBeforeBegin);
            s.chFirst = static_cast<std::uint8_t>(c);
            return true;
        }
        if (c == '\n') continue;
        GiveBack(Infile, 1);
        const std::int32_t len = fgets(Infile, 256);
        if (len < 0) return true;
        if (Starts(s.abLine.data(), len, "begin ")) {
            std::string mode;
            Name = NameAfterMode(std::string(reinterpret_cast<const char*>(s.abLine.data()) + 6,
                                             static_cast<std::size_t>(len - 6)),
                                 mode);
            return true;
        }
    }
}

// ---------------------------------------------------------------------------
// Data lines

TUUDecode::TPartEnd TUUDecode::decode_file(TMStream32*& Infile, TMStream32*& Outfile) {
    TUUState& s = *fState;
    std::array<std::uint8_t, kLineBuf> out{};
    std::int32_t count = GetString(Infile);
    TPartEnd result = TPartEnd::RanOut;
    if (count <= 0 && !s.LineCut) {
        FlushOutput(Outfile);
        return result;
    }
    while (!GetCancel()) {
        const std::uint8_t* line = s.abLine.data();
        const std::int32_t len = s.LineLen;
        bool endLine = StartsNoCase(line, len, "--=");
        if (s.Method == B64Decode) {
            // A Base64 line may begin with "end" by chance: only the bare word ends the data.
            std::int32_t trimmed = len;
            while (trimmed > 0 && (line[trimmed - 1] == '\r' || line[trimmed - 1] == ' '))
                --trimmed;
            endLine = endLine || Starts(line, len, "====") || (StartsNoCase(line, len, "end") && trimmed < 4);
        } else {
            endLine = endLine || StartsNoCase(line, len, "end");
        }
        if (endLine) {
            result = TPartEnd::EndLine;
            if (s.Method == B64Decode && StartsNoCase(line, len, "--=") && Bytes_To_Go > 76)
                result = TPartEnd::NextAttachment;
            break;
        }
        if (s.Method == B64Decode) {
            // A line cut at the limit keeps its last partial group for the next piece.
            std::array<std::uint8_t, kLineBuf + 4> joined{};
            std::int32_t n = 0;
            for (std::int32_t i = 0; i < s.Carry; ++i)
                joined[static_cast<std::size_t>(n++)] = s.CarryBuf[static_cast<std::size_t>(i)];
            const std::int32_t take = s.LineCut ? len : count;
            std::memcpy(joined.data() + n, line, static_cast<std::size_t>(std::max(take, 0)));
            n += std::max(take, 0);
            s.Carry = 0;
            if (s.LineCut) {
                s.Carry = n % 4;
                std::memcpy(s.CarryBuf.data(), joined.data() + n - s.Carry,
                            static_cast<std::size_t>(s.Carry));
            }
            const std::int32_t bytes = DecodeBase64(joined.data(), out.data(), n);
            WriteBuf(Outfile, out.data(), bytes);
        } else {
            const std::int32_t n = s.Map(line[0]);
            if (n >= 0 && len > 0) {
                Decode_Line(line + 1, n, out.data());
                WriteBuf(Outfile, out.data(), n);
                if (s.LineCut) {
                    std::int32_t c = GetNextChar(Infile);
                    const bool more = !s.EndOfFile && s.Map(static_cast<std::uint8_t>(c)) >= 0;
                    while (!s.EndOfFile && s.Map(static_cast<std::uint8_t>(c)) >= 0)
                        c = GetNextChar(Infile);
                    if (more && n == s.iNNlen) RaiseErrorStr(VolumeName, "", "0", kErrUnexpectedEol);
                }
            }
        }
        count = GetString(Infile);
        if (!(Bytes_To_Go > 0 || count >= 1)) break;
    }
    FlushOutput(Outfile);
    return result;
}

// ---------------------------------------------------------------------------
// Files and parts

bool TUUDecode::OpenOutput(TMStream32*& Outfile, TMStream32* Infile) {
    struct stat target {};
    struct stat source {};
    auto* in = dynamic_cast<THandleStream32*>(Infile);
    if (WriteToFile() && ::stat(fFileName.c_str(), &target) == 0) {
        const bool sameAsInput = in && in->Handle() >= 0 && ::fstat(in->Handle(), &source) == 0 &&
                                 source.st_dev == target.st_dev && source.st_ino == target.st_ino;
        const bool sameAsArchive = ::stat(fArchiveFile.c_str(), &source) == 0 &&
                                   source.st_dev == target.st_dev && source.st_ino == target.st_ino;
        if (sameAsInput || sameAsArchive) {
            RaiseErrorStr(fFileName, "", "0", kErrOpen);
            return false;
        }
    }
    return Open_OutFile(Outfile, fFileName, ActualFileName);
}

void TUUDecode::FinishOutput(TMStream32*& Outfile, bool* DeferredResult) {
    Crc32Val = 0;
    if (DeferredResult) {
        const TOnEnd onEnd = std::move(OnEnd);
        OnEnd = nullptr;
        try {
            *DeferredResult = doOnEnd(32, 0);
        } catch (...) {
            OnEnd = onEnd;
            throw;
        }
        OnEnd = onEnd;
    } else {
        doOnEnd(32, 0);
    }
    Outfile = nullptr;
}

bool TUUDecode::DecodeOne(TMStream32*& Infile, TMStream32* Outfile, bool& nextAttachment, bool& blockEnded) {
    TUUState& s = *fState;
    nextAttachment = false;
    blockEnded = false;
    s.EndOfFile = false;
    s.OutBufPos = 0;
    s.Carry = 0;
    *pCancel = false;

    ActualFileName = get_outfname(Infile);
    if (ActualFileName.empty()) return false;
    if (WriteMethod == faVerify)
        fFileName = ActualFileName;
    else
        SetFilename(ActualFileName);
    if (fFileName.empty() && WriteMethod != faVerify) return false;
    s.Skip =
        !FileSpec().empty() && !CheckWildCard2(this, ActualFileName, FileSpec(), RecurseDirs, ExcludeSpec());
    TMStream32* out = Outfile;
    if (!s.Skip) {
        if (!doOnBegin(false)) return false;
        if (!OpenOutput(out, Infile)) RaiseError(fFileName, "", "0", kErrOpen);
    }

    VolumeName = fArchiveFile;
    bool endFound = false;
    bool reportMissingEnd = true;
    std::int32_t counter = 1;
    try {
        while (!GetCancel()) {
            const TPartEnd end = decode_file(Infile, out);
            if (end != TPartEnd::RanOut) {
                endFound = true;
                nextAttachment = end == TPartEnd::NextAttachment;
                blockEnded = end == TPartEnd::EndLine && counter == 1 && !s.PerPart;
                break;
            }
            if (GetCancel()) break;
            ++counter;
            std::string part = GetNextVolName(fArchiveFile, counter, NextVolumeName, VolumeLongFilenames);
            if (part.empty() || !GetNextVolume(part, counter)) {
                reportMissingEnd = false;
                break;
            }
            auto next = std::make_unique<TFileStream32>(part, fmOpenRead | fmShareDenyNone);
            if (next->Handle() < 0) {
                RaiseErrorStr(part, "", std::to_string(counter), kErrOpen);
                reportMissingEnd = false;
                break;
            }
            fPartStream = std::move(next);
            Infile = fPartStream.get();
            VolumeName = part;
            std::string partName;
            get_start(Infile, partName);
            if (s.PerPart && !s.Skip) {
                FlushOutput(out);
                FinishOutput(out, nullptr);
                // A part without its own begin line is named after the part file.
                ActualFileName = partName.empty() ? LastComponent(part) : partName;
                if (WriteMethod == faVerify)
                    fFileName = ActualFileName;
                else
                    SetFilename(ActualFileName);
                out = Outfile;
                if (fFileName.empty() || !OpenOutput(out, Infile)) {
                    out = nullptr;
                    break;
                }
            }
        }
        if (!endFound && reportMissingEnd && !s.Skip) RaiseErrorStr(VolumeName, "", "0", kErrEolNotFound);
    } catch (...) {
        if (out && !s.Skip) FinishOutput(out, nullptr);
        throw;
    }
    return out != nullptr || nextAttachment || s.Skip;
}

void TUUDecode::_Decode(TMStream32*& Infile, TMStream32* Outfile) {
    // Attachments follow one another in a loop; their end events nest: the last one's comes
    // first, each earlier one's after the ones that followed it.
    std::vector<std::pair<std::string, bool>> pendingEnds;
    auto raisePending = [&]() {
        for (auto it = pendingEnds.rbegin(); it != pendingEnds.rend(); ++it)
            if (OnEnd) OnEnd(this, it->first, it->second);
        pendingEnds.clear();
    };
    try {
        for (;;) {
            bool nextAttachment = false;
            bool blockEnded = false;
            if (!DecodeOne(Infile, Outfile, nextAttachment, blockEnded)) break;
            if (fState->PerPart) fArcType = atZipMV;
            TMStream32* out = Outfile;
            if (fState->Skip) {
                fState->OutBufPos = 0;
                if ((nextAttachment || blockEnded) && !GetCancel()) continue;
                break;
            }
            if (nextAttachment) {
                bool result = false;
                FinishOutput(out, &result);
                pendingEnds.emplace_back(WriteToFile() ? fFileName : ActualFileName, result);
                continue;
            }
            FinishOutput(out, nullptr);
            // A file may hold several "begin" ... "end" blocks one after the other: each is
            // a file of its own.
            if (blockEnded && !GetCancel()) continue;
            break;
        }
    } catch (...) {
        raisePending();
        throw;
    }
    raisePending();
}

// ---------------------------------------------------------------------------
// Runs

void TUUDecode::StartRun(std::int64_t inputSize) {
    fState = std::make_unique<TUUState>();
    TUUState& s = *fState;
    s.MaxMem = static_cast<std::int32_t>(std::clamp<std::int64_t>(inputSize, 4096, kBlock));
    s.inbuf.assign(static_cast<std::size_t>(s.MaxMem) + 1, 0);
    s.outbuf.assign(static_cast<std::size_t>(s.MaxMem) + 1, 0);
    Count = 0;
    s.iXXlen = 'h';
    EncMethodSetup(false);
    s.iXXlen = 'h';
    s.iNNlen = s.Map('h');
}

void TUUDecode::_Extract(TMStream32*& InStream, TMStream32* OutStream) {
    if (!InStream) return;
    TMStream32* original = InStream;
    try {
        Bytes_To_Go = FLOF;
        StartRun(FLOF);
        DecodeFunc = dfNormal;
        InStream->SetPosition(0);
        _Decode(InStream, OutStream);
    } catch (...) {
        // Reports already made stand.
    }
    InStream = original;
    fPartStream.reset();
    fState.reset();
}

void TUUDecode::DecodeStreamToStream(TMStream32* inStrm, TMStream32* outStrm, TDecodeMethod DMAlgorithm) {
    if (!inStrm || !outStrm) return;
    const TFileAccessMethod savedWrite = WriteMethod;
    WriteMethod = faFile;
    try {
        const std::int64_t size = inStrm->GetSize();
        StartRun(size);
        TUUState& s = *fState;
        *pCancel = false;
        FLOF = size;
        Bytes_To_Go = ProgressPosUnpacked = size;
        DecodeFunc = dfStream;
        Algorithm = DMAlgorithm;
        s.Method = DMAlgorithm;
        // The alphabet follows the method asked for: full UU lines begin 'M', XX lines 'h'.
        if (DMAlgorithm == uudecode) {
            s.chFirst = 'M';
            EncMethodSetup(true);
        } else if (DMAlgorithm == xxdecode) {
            s.chFirst = 'h';
            EncMethodSetup(true);
        }
        inStrm->SetPosition(0);
        const std::uint8_t want = DMAlgorithm == uudecode ? 'M' : 'h';
        const std::int32_t full = DMAlgorithm == B64Decode ? 76 : 61;
        for (std::int32_t lines = 0; lines < 148; ++lines) {
            std::int32_t n = GetString(inStrm);
            if (s.EndOfFile && n < 0) break;
            std::int32_t len = s.LineLen;
            if (len > 0 && s.abLine[static_cast<std::size_t>(len - 1)] == '\r') --len;
            if (DMAlgorithm != B64Decode && s.abLine[0] != want) len = 0;
            if (len == full) {
                GiveBack(inStrm, s.LineLen + (s.LineCut ? 0 : 1));
                TMStream32* out = outStrm;
                decode_file(inStrm, out);
                outStrm->SetPosition(0);
                break;
            }
            if (s.EndOfFile) break;
        }
    } catch (...) {
    }
    WriteMethod = savedWrite;
    DecodeFunc = dfNormal;
    fState.reset();
}

// ---------------------------------------------------------------------------
// The lister's walker
//
// The whole listing is done in Setup: the file is read line by line for every encoded file in
// it, as the decoder finds them: a "begin <mode> <name>" (or "begin-base64 <mode> <name>")
// line, or a MIME "Content-Transfer-Encoding: Base64" line followed by the attachment's
// "Content-Disposition: attachment; filename=" line. Each is one entry; its sizes are the
// text from its header to the next entry's (the first from the file's start, the last to its
// end), so one entry has the file's length as both sizes.

namespace {

bool StartsWithNoCase(const std::string& line, const char* text) {
    const std::size_t n = std::strlen(text);
    if (line.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

class TUUNorbeckWalker : public INorbeckWalker {
public:
    void Setup(TNorbeck& L) override {
        const std::vector<TFound> found = FindAll(L);
        L.SetFilename("");
        L.fRecordSize = 0;
        L.fOffsetStart = L.FLOF;
        for (std::size_t i = 0; i < found.size(); ++i) {
            const std::int64_t from = i == 0 ? 0 : found[i].At;
            const std::int64_t to = i + 1 < found.size() ? found[i + 1].At : L.FLOF;
            Report(L, found[i].Name, to - from, static_cast<std::int32_t>(i + 1));
        }
    }

    void doProcRecord(TNorbeck& L) override { L.Stop(); }
    std::int64_t FillEntry(TNorbeck& L) override { return L.fOffsetStart; }

private:
    struct TFound {
        std::string Name;
        std::int64_t At = 0; // the header line's position
    };

    static void Report(TNorbeck& L, const std::string& name, std::int64_t size, std::int32_t filenum) {
        L.DecodeName(name, ufNone);
        L.doReadFile();
        if (!L.Selected(L.FileName())) return;
        ++L.Count;
        if (L.nbkOps == opFileOnly) {
            if (L.zFilesList) L.zFilesList->push_back(L.FileName());
            return;
        }
        if (!L.OnRead) return;
        L.Date = L.ArchiveFileDate();
        L.fVersionMadeBy = 0;
        L.MinVersion = 0;
        L.PackedSize = size;
        L.UnpackedSize = size;
        L.IncTotals(size, size);
        L.CRC = 0;
        L.Encrypted = false;
        L.wCompressionMethod = 0;
        L.sCompressionMethod.clear();
        L.ExternalAttr = 0x20;
        L.InternalAttr = 0x20;
        L.Ratio = 0;
        L.doEvents(filenum, 0);
    }

    // The name of a "begin" line: digits of a mode must follow.
    static std::string BeginName(const std::string& line) {
        std::size_t at = 0;
        if (StartsWithNoCase(line, "begin-base64 "))
            at = 13;
        else if (line.starts_with("begin "))
            at = 6;
        else
            return {};
        if (at >= line.size() || line[at] < '0' || line[at] > '9') return {};
        std::string mode;
        return NameAfterMode(line.substr(at), mode);
    }

    // Every encoded file's header, read a block at a time.
    static std::vector<TFound> FindAll(TNorbeck& L) {
        static const char kBase64[] = "Content-Transfer-Encoding: Base64";
        static const char kAttachment[] = "Content-Disposition: attachment; filename=\"";
        std::vector<TFound> found;
        std::string line, block;
        std::int64_t lineAt = 0, pos = 0;
        bool afterBase64 = false;
        std::int64_t base64At = 0;
        const auto take = [&] {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (afterBase64 && StartsWithNoCase(line, kAttachment)) {
                std::int64_t at = static_cast<std::int64_t>(std::strlen(kAttachment));
                std::string name = LastComponent(
                    GetFilenameFromBuffer(line.data(), static_cast<std::int64_t>(line.size()), at));
                if (!name.empty()) found.push_back({std::move(name), base64At});
            } else if (std::string name = BeginName(line); !name.empty()) {
                found.push_back({std::move(name), lineAt});
            }
            afterBase64 = StartsWithNoCase(line, kBase64);
            if (afterBase64) base64At = lineAt;
        };
        while (pos < L.FLOF && !L.Cancel()) {
            if (L.ReadAt(pos, std::min<std::int64_t>(L.FLOF - pos, 65536), block) <= 0) break;
            for (std::size_t i = 0; i < block.size(); ++i) {
                if (block[i] != '\n') {
                    // Only a line's start matters: a long data line is not kept whole.
                    if (line.size() < 512) line += block[i];
                    continue;
                }
                take();
                line.clear();
                lineAt = pos + static_cast<std::int64_t>(i) + 1;
            }
            pos += static_cast<std::int64_t>(block.size());
        }
        if (!line.empty()) take();
        return found;
    }
};

} // namespace

std::unique_ptr<INorbeckWalker> MakeUUNorbeckWalker() {
    return std::make_unique<TUUNorbeckWalker>();
}

namespace {

bool SameTextAscii(const unsigned char* p, const char* text, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(p[i]) != std::tolower(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// A line (at the start or after LF, in the first 32 KB) that opens encoded data: a MIME part
// "Content-Transfer-Encoding: Base64", or "begin 6.." / "begin 7.." of UU data, or
// "begin-base64 6.." / "begin-base64 7.." framing Base64 data the same way.
bool UUContentBid(TZipCommon&, TMStream32&, const unsigned char* Head, std::size_t HeadLen, TArcType& Type) {
    static const char kB64[] = "Content-Transfer-Encoding: Base64";
    for (std::size_t i = 0; i + 3 <= HeadLen; ++i) {
        if (i != 0 && Head[i - 1] != '\n') continue;
        const std::size_t left = HeadLen - i;
        if (left >= 34 && SameTextAscii(&Head[i], kB64, sizeof kB64 - 1)) {
            Type = atB64;
            return true;
        }
        if ((left >= 7 && (SameTextAscii(&Head[i], "begin 6", 7) || SameTextAscii(&Head[i], "begin 7", 7))) ||
            (left >= 14 && (SameTextAscii(&Head[i], "begin-base64 6", 14) ||
                            SameTextAscii(&Head[i], "begin-base64 7", 14)))) {
            Type = atUUE;
            return true;
        }
    }
    return false;
}

} // namespace

const TEngineFormat& UUEngineFormat() {
    static const TEngineFormat format = [] {
        TEngineFormat f;
        f.Types = TArcTypeSet{atUUE, atB64};
        f.ContentStage = TEngineFormat::csLast;
        f.ContentBid = UUContentBid;
        return f;
    }();
    return format;
}

} // namespace kv
