// The decoder of text-encoded files: uuencoded (UUE), xxencoded (XXE) and Base64 text, either
// after a "begin" line or as MIME attachments, over one file or a file split into numbered
// parts. See nbkUUDecode.cpp for the line formats and the rules.
#pragma once

#include "engine/nbkFormatHooks.h"

#include "engine/nbkUnBase.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kv {

class INorbeckWalker;

enum TDecodeMethod : std::uint8_t { uudecode, xxdecode, B64Decode };
enum TDecodeFunc : std::uint8_t { dfNormal, dfStream };

struct TUUState;

class TUUDecode : public TUnBase {
public:
    TUUDecode();
    ~TUUDecode() override;

    // --- properties ---------------------------------------------------------------
    // The method of the last MIME attachment found (B64Decode) or the one given by the caller.
    TDecodeMethod Algorithm = uudecode;
    std::int32_t MaxHeaderLines = 100;
    TNextVolumeName NextVolumeName = nvChangeExt;
    bool VolumeLongFilenames = false;
    std::uint8_t VolumeStartNum() const { return fVolumeStartNum; }
    // Values above 10 are stored as 10.
    void SetVolumeStartNum(std::uint8_t value) { fVolumeStartNum = value > 10 ? 10 : value; }
    TDecodeFunc DecodeFunc = dfNormal;

    // --- the reader slot ------------------------------------------------------------
    void _Extract(TMStream32*& InStream, TMStream32* OutStream) override;

    // Decodes the encoded lines of InStrm into OutStrm (from its start) with the given method;
    // nothing is written when the first 148 lines hold no full data line.
    void DecodeStreamToStream(TMStream32* inStrm, TMStream32* outStrm, TDecodeMethod DMAlgorithm);
    // Size div 4 groups of Base64 characters at pInput into pOutput; answers the bytes written.
    static std::int32_t DecodeBase64(const std::uint8_t* pInput, std::uint8_t* pOutput, std::int32_t Size);
    // NumBytes characters of a text line, group by group, into the output buffer of the run.
    void DecodeBase64(const std::string& sLine, std::int32_t NumBytes, TMStream32* Outfile);
    // The published uuencode packing of NumBytes bytes from the characters at Line, through
    // the decode map of the run; answers NumBytes.
    std::int32_t Decode_Line(const std::uint8_t* Line, std::int32_t NumBytes, std::uint8_t* Out);

private:
    enum class TPartEnd { EndLine, RanOut, NextAttachment };

    void _Decode(TMStream32*& Infile, TMStream32* Outfile);
    // One encoded file from its header on; NextAttachment when a MIME boundary is followed by
    // another attachment (the current output is then finished, its end event left to the caller);
    // BlockEnded when its "end" line came in the file it began in (another block may follow).
    bool DecodeOne(TMStream32*& Infile, TMStream32* Outfile, bool& nextAttachment, bool& blockEnded);
    std::string get_outfname(TMStream32* Infile);
    bool get_start(TMStream32* Infile, std::string& Name);
    TPartEnd decode_file(TMStream32*& Infile, TMStream32*& Outfile);
    std::int32_t GetNextChar(TMStream32* Infile);
    std::int32_t GetString(TMStream32* Infile);
    std::int32_t fgets(TMStream32* Infile, std::int32_t MaxLen);
    // Puts the last N characters taken back into the input.
    void GiveBack(TMStream32* Infile, std::int64_t N);
    void get_encmethod(TMStream32* Infile, bool notable);
    void EncMethodSetup(bool notable);
    void WriteBuf(TMStream32*& Outfile, const std::uint8_t* Buf, std::int32_t Len);
    void FlushOutput(TMStream32*& Outfile);
    void StartRun(std::int64_t inputSize);
    // Opens the output of the current file; refuses a target that is the input being read.
    bool OpenOutput(TMStream32*& Outfile, TMStream32* Infile);
    // Finishes the current output (kept unless cancelled); its end event goes to OnEnd now,
    // or is answered in Deferred when that is given.
    void FinishOutput(TMStream32*& Outfile, bool* DeferredResult);

    std::uint8_t fVolumeStartNum = 0;
    std::unique_ptr<TUUState> fState;
    std::unique_ptr<TMStream32> fPartStream;
};

// The lister's walker of text-encoded files: every encoded file in it, one entry each.
std::unique_ptr<INorbeckWalker> MakeUUNorbeckWalker();

// What the engine asks of the format (formats/nbkFormatRegistry.cpp registers it).
const TEngineFormat& UUEngineFormat();

} // namespace kv
