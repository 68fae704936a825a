// The engine's streams: one family with 64-bit positions that every reader and writer moves
// archive and entry data through.
//
//   TMStream32                  base: progress and cancel bindings, 64-bit Seek/SetSize
//   +- THandleStream32          over a file descriptor it does not own; CopyFrom
//   |  +- TFileStream32         opens or creates a file and owns the descriptor
//   |     +- TTempFileStream    the new archive a writer builds, committed over its target
//   +- TCustomMemoryStream32    over a memory block
//      +- TMemoryStream32       owns and grows its block
//         +- TMainCommentStream the archive comment held in memory
//
// Opening never raises: a failed open leaves Handle() at -1, which callers test. Read and
// Write answer the bytes moved (0 on failure, errno tells why). SetSize raises EOSError.
//
// Names are used as given: there are no long-path or UNC prefixes.
//
// Open modes keep the values the engine passes around: 0xFF00 (any of bits 8-15) creates,
// otherwise bits 0-1 choose read (0), write (1) or read-write (2). Bits 4-7 are Windows
// sharing modes; Linux has no mandatory sharing, so they are accepted and ignored. There are
// no shadow copies: vsmAuto and vsmAlways open plainly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/nbkConsts.h"

namespace kv {

inline constexpr std::uint16_t fmCreate = 0xFF00;
inline constexpr std::uint16_t fmOpenRead = 0x0000;
inline constexpr std::uint16_t fmOpenWrite = 0x0001;
inline constexpr std::uint16_t fmOpenReadWrite = 0x0002;
inline constexpr std::uint16_t fmShareExclusive = 0x0010;
inline constexpr std::uint16_t fmShareDenyWrite = 0x0020;
inline constexpr std::uint16_t fmShareDenyRead = 0x0030;
inline constexpr std::uint16_t fmShareDenyNone = 0x0040;

inline constexpr int soFromBeginning = 0;
inline constexpr int soFromCurrent = 1;
inline constexpr int soFromEnd = 2;

// Bytes moved per step by the copy routines.
inline constexpr std::int64_t kStreamCopyChunk = 131072;

class EStreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class EReadError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
// An operating-system failure; Code is the errno value.
class EOSError : public EStreamError {
public:
    EOSError(int code, const std::string& what) : EStreamError(what), fCode(code) {}
    int Code() const { return fCode; }

private:
    int fCode;
};

class TMStream32;
using TStreamNotify = std::function<void(TMStream32& sender)>;

// What a temporary-archive stream needs from the component that owns it. The move handlers
// have the shapes of the engine component's own, so the component implements this by adding
// the four state accessors; tests use a small fake.
class ITmpFileOwner {
public:
    virtual ~ITmpFileOwner() = default;
    // Before the move; a handler may set Cancel to keep the old archive.
    virtual void TmpFileMoveBegin(const std::string& Archive, bool& Cancel,
                                  const std::string& TempFileName) = 0;
    // After the move (only when the archive is longer than 64 KB), also after a failure.
    virtual void TmpFileMoveEnd() = 0;
    // Puts the finished temporary file FromFileName in the place of ToFileName; true on
    // success. SameDrive: both lie on one file system. This base form does it with
    // MyReplaceFile (flushed, atomic; the old archive stays until the new one is in place)
    // and leaves errno set on failure; an override must keep those guarantees.
    virtual bool TmpFileMoveFile(const std::string& ToFileName, bool SameDrive,
                                 const std::string& FromFileName);
    // A read of the temporary file advanced the unpacked progress; the stream's position.
    virtual void TmpFileProgress(std::int64_t senderPosition) = 0;

    // The owner's cancel flag (never null).
    virtual bool* TmpCancelPtr() = 0;
    // The owner's archive length (FLOF).
    virtual std::int64_t TmpArchiveLength() = 0;
    // The owner's count of unpacked bytes still to go; null when it keeps none.
    virtual std::int64_t* TmpProgressPosUnpacked() = 0;
    // The move failed because the disk is full: the owner reports 25160 "Disk full".
    virtual void TmpDiskFull(const std::string& archive) = 0;
};

class TMStream32 {
public:
    TMStream32() = default;
    virtual ~TMStream32() = default;
    TMStream32(const TMStream32&) = delete;
    TMStream32& operator=(const TMStream32&) = delete;

    // Seeks to the end and back.
    std::int64_t GetSize();
    virtual void SetSize(std::int64_t newSize);
    // Each answers the bytes moved; never raises.
    virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
    virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
    // Origin: soFromBeginning, soFromCurrent, soFromEnd. Answers the new position (-1 on
    // failure for file streams).
    virtual std::int64_t Seek(std::int64_t offset, int origin) = 0;

    std::int64_t Position() { return Seek(0, soFromCurrent); }
    void SetPosition(std::int64_t pos) { Seek(pos, soFromBeginning); }
    // Whole transfers: EReadError / EWriteError when fewer bytes moved.
    void ReadBuffer(void* buffer, std::int64_t count);
    void WriteBuffer(const void* buffer, std::int64_t count);

    // Calls Sender's fOnProgress when assigned.
    static void Progress(TMStream32& sender);

    TStreamNotify fProgressCallBackProc;
    bool* pCancel = nullptr;
    TStreamNotify fOnProgress;
    bool* CancelCallBackPtr = nullptr;
    std::int64_t* pProgressPosition = nullptr;
    TStreamNotify TmpFileProgressProc;
};

class THandleStream32 : public TMStream32 {
public:
    // Does not take ownership: the descriptor is never closed by this class.
    explicit THandleStream32(int handle = -1) : fHandle(handle) {}
    ~THandleStream32() override { fHandle = -1; }

    int Handle() const { return fHandle; }
    bool IsElevated() const { return fisElevated; }

    void SetSize(std::int64_t newSize) override { MySetSize(newSize); }
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, int origin) override;

    // 0 when the size cannot be read.
    std::int64_t MyGetSize();
    // Raises EOSError on failure.
    void MySetSize(std::int64_t newSize);

    // Copies Count bytes from Source's current position (Count 0: the whole Source from its
    // start) in 128 KB chunks, processing pending window messages between them, until done,
    // cancelled, or a read or write comes back short. Answers the bytes actually copied.
    virtual std::int64_t CopyFrom(TMStream32& source, std::int64_t count);

protected:
    int fHandle;
    bool fisElevated = false;
};

class TFileStream32 : public THandleStream32 {
public:
    TFileStream32(const std::string& fileName, std::uint16_t mode, TVssMode vssMode = vsmNone,
                  const std::string& vssExt = {}, bool canUac = false);
    ~TFileStream32() override;

    // Flushes the file to the disk; false on failure.
    bool Flush();

protected:
    // Takes ownership of an open descriptor.
    struct TAdopt {};
    TFileStream32(TAdopt, int handle) : THandleStream32(handle) {}
    void OpenFile(const std::string& fileName, std::uint16_t mode, bool canUac);
    void CloseHandle();
};

// The new archive a writer builds. With a create mode it is a new temporary file, made
// exclusively: in the owner's work folder when one is set and writable, else in the process's
// private temporary folder. It replaces its target only through Commit(), after the run
// succeeded; a stream that ends without a successful Commit (exception, cancel, failure)
// erases its temporary file and leaves the target as it was. With an open mode (below 0xFF00)
// it opens FileName itself and never deletes it.
class TTempFileStream : public TFileStream32 {
public:
    // WriteDirectly has no effect.
    TTempFileStream(ITmpFileOwner* sender, const std::string& tmpDir, const std::string& fileName,
                    std::uint16_t mode, bool writeDirectly = false, bool canUac = false);
    ~TTempFileStream() override;

    std::int64_t Read(void* buffer, std::int64_t count) override;

    // Moves the finished file over its target through the owner's move handlers (without an
    // owner, straight with MyReplaceFile). Answers
    // true when the new archive is in place; false when cancelled (before or during the move
    // begin), when there is no temporary file to commit, or when the move failed (disk full
    // is reported to the owner). The temporary file is gone afterwards in every case.
    // Exceptions of the owner's handlers pass on after the temporary file was erased.
    bool Commit();
    // Erases the temporary file now; the target is not touched.
    void Discard();

    const std::string& TempFileName() const { return fTempFileName; }
    const std::string& NewFileName() const { return fNewFileName; }
    bool AutoDelete() const { return fAutoDelete; }

    TDeleteOptions DeleteOptions = doFinal;
    std::uint16_t FileMode;

private:
    void EraseTemp();
    bool Cancelled() const;

    std::string fNewFileName;
    bool fAutoDelete = false;
    ITmpFileOwner* fLocalObj;
    std::string fTempFileName;
};

// A file read through a window of Block bytes read ahead, so walking many small records costs
// a few large reads; a read of a whole window or more goes straight to the file. Read-only;
// positions are those of the file. A Block of 0 reads exactly what is asked.
class TReadAheadStream : public TMStream32 {
public:
    TReadAheadStream(TMStream32& inner, std::int64_t block);
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t offset, int origin) override;
    // Count bytes at Pos from the window (read ahead when needed), or null when the file
    // holds fewer. Valid until the next call.
    const std::uint8_t* At(std::int64_t Pos, std::int64_t Count);

private:
    TMStream32& fInner;
    std::int64_t fBlock;
    std::int64_t fSize;
    std::int64_t fPos = 0;
    std::int64_t fStart = 0;
    std::vector<std::uint8_t> fBuf;
};

class TCustomMemoryStream32 : public TMStream32 {
public:
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, int origin) override;

    // Uses a block the caller owns.
    void SetPointer(void* ptr, std::int64_t size);
    void SaveToStream(TMStream32& stream);
    // Creates the file; does nothing when that fails.
    void SaveToFile(const std::string& fileName);

    const std::uint8_t* Memory() const { return fMemory; }
    std::int64_t Size() const { return fSize; }

protected:
    std::uint8_t* fMemory = nullptr;
    std::int64_t fSize = 0;
    std::int64_t fPosition = 0;
};

class TMemoryStream32 : public TCustomMemoryStream32 {
public:
    TMemoryStream32() = default;
    ~TMemoryStream32() override;

    void SetSize(std::int64_t newSize) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;

    void Clear();
    virtual void LoadFromStream(TMStream32& stream);
    // Opens the file for reading; does nothing when that fails.
    virtual void LoadFromFile(const std::string& fileName);

protected:
    // Grows or shrinks the block to NewCapacity (rounded up to 8 KB); raises EStreamError
    // "Out of memory while expanding memory stream" when that fails.
    std::uint8_t* Realloc(std::int64_t& newCapacity);
    void SetCapacity(std::int64_t newCapacity);

    std::int64_t fCapacity = 0;
};

class TMainCommentStream : public TMemoryStream32 {
public:
    // Copies the whole comment from its start into Buffer, at most Count bytes, and rewinds.
    std::int64_t Read(void* buffer, std::int64_t count) override;
    // As the memory stream; bytes written mark the comment changed.
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    void LoadFromStream(TMStream32&) override {}
    void LoadFromFile(const std::string&) override {}

    // Holds Count bytes of Source from its current position, which is remembered as the
    // comment's offset in the archive FileName. Answers the bytes held.
    std::int64_t CopyFrom(const std::string& fileName, TMStream32& source, std::int64_t count);
    void ReadComment(std::string& comment, std::uint16_t& commentLen);
    // True when Comment (Len bytes) differs from the held comment.
    bool isChanged(const char* comment, std::uint16_t len) const;
    // Stores a new comment (an empty one too) and marks it changed. Answers true when it was
    // stored whole; false when nothing changed or Comment is null. The archive file is not
    // touched.
    bool WriteComment(const char* comment, std::uint16_t commentLen);

    std::string fArchiveFile;
    bool Changed = false;
    std::uint32_t EndHeadSignAtr = 0;
    std::int64_t EndDirOffset = 0;
    std::int64_t CentralDirOffset = 0;
    std::int64_t MainCommentOffset = 0;
};

// Copies Source from its current position to its end into Dest in 128 KB blocks, then sets
// Dest's position to 0 (also when the copy fails).
void TStreamTonbkStream(TMStream32& source, TMStream32& dest);

// Adler-32 update; a null buffer answers 1.
std::uint32_t _adler(std::uint32_t adler, const void* buf, std::uint32_t len);

// ===========================================================================
// The codec bridge and the codec streams.
//
// The codec library (libkvcodec.so in the program folder) runs a whole entry per call and
// pulls its input and pushes its output through two callbacks. The engine feeds data block by
// block through streams. One worker thread runs the library function of the current entry;
// the calling thread and the worker hand the stream record back and forth through four
// auto-reset events and a lock, so exactly one of them runs at a time:
//
//   perform_compression_event   C -> W   a job starts
//   data_are_ready_event        C -> W   the record holds input or output room
//   need_data_event             W -> C   the worker wants input or room, or finished
//   compression_finished_event  W -> C   the job ended
//
// Only one job runs at a time in the process: a job lives from TCompressionAPI creation to
// its Finish, and a second job asked for meanwhile is refused (-6). Each codec is bound on
// its own: a codec whose function the library lacks answers -6, the others work. The worker
// ends cleanly when the process exits.
//
// Codes (zlib's values): kZOk 0 in progress, kZStreamEnd 1 end, kZFinish 4 (flush argument),
// kZDataError -3, kZBufError -5 more input needed, kZUnsupported -6 library, function or
// operation missing.

inline constexpr std::int32_t kZOk = 0;
inline constexpr std::int32_t kZStreamEnd = 1;
inline constexpr std::int32_t kZFinish = 4;
inline constexpr std::int32_t kZDataError = -3;
inline constexpr std::int32_t kZBufError = -5;
inline constexpr std::int32_t kZUnsupported = -6;

// The shared library of the codecs, looked for in the program folder only.
inline constexpr const char* kCodecLibraryName = "libkvcodec.so";

struct nbk_stream_plus {
    // Running CRC-32 register (starts 0xFFFFFFFF, no final inversion).
    std::uint32_t CRC = 0xFFFFFFFFu;
    // The owner's progress countdown of bytes still to go; null: none.
    std::int64_t* pArchivePos = nullptr;
    // The owner's cancel flag; null: the stream's own.
    bool* pCancel = nullptr;
    bool IsEof = false;
    TEncryptionMethod EncryptionMethod = emNone;
};

// The stream record caller and worker share. The worker takes input from next_in/avail_in
// and puts output at next_out/avail_out (counting it in total_out).
struct nbk_stream {
    const std::uint8_t* next_in = nullptr;
    std::int32_t avail_in = 0;
    std::int64_t total_in = 0;
    std::uint8_t* next_out = nullptr;
    std::uint32_t avail_out = 0;
    std::int64_t total_out = 0;
    nbk_stream_plus cb;
};

// A codec failure raised by the codec streams; Code is the bridge's code.
class ECompressionError : public std::runtime_error {
public:
    ECompressionError(std::int32_t code, const std::string& what) : std::runtime_error(what), fCode(code) {}
    std::int32_t Code() const { return fCode; }

private:
    std::int32_t fCode;
};

// Binds the codec library and starts the worker on first use. Answers 0 when the library is
// loaded, -6 when it is missing (every codec then answers -6).
std::int32_t LoadQxcLib();
// Whether the loaded library offers the named function (tests of a partial library).
bool CodecFunctionBound(const char* name);
// Releases the library's working memory (PPMd, LZMA, deflate, WavPack, bzip2) when it is
// loaded; writers and readers call it at the end of an operation.
void CompressionAPIFreeMemory();
// Decodes one whole entry on the thread that calls it (any thread, beside the worker's job):
// In holds all its packed bytes, Out has Room bytes. Answers 1 when the codec ended and its
// whole output fitted (Produced bytes), 0 when it did not fit, -3 when the data is bad, -6
// when the codec is missing. CompType as for CreateDecompressor.
std::int32_t DecodeWholeEntry(std::uint16_t CompType, const std::uint8_t* In, std::int32_t InLen,
                              std::uint8_t* Out, std::uint32_t Room, std::uint32_t& Produced);
// The library's levels for the TDeflateType indexes 0-4.
inline constexpr std::uint8_t Levels1_9[5] = {1, 3, 5, 7, 9};

class ICompressionAPI {
public:
    virtual ~ICompressionAPI() = default;
    virtual std::int32_t Compress(nbk_stream& strm, std::int32_t flush) = 0;
    virtual std::int32_t FinishCompression(nbk_stream& strm) = 0;
    virtual std::int32_t Decompress(nbk_stream& strm, std::int32_t flush) = 0;
    virtual std::int32_t ResetDecompression(nbk_stream& strm) = 0;
    virtual std::int32_t FinishDecompression(nbk_stream& strm) = 0;
};

// One job of the worker: one entry compressed or decompressed. Creating it starts the job
// (or leaves ErrCode non-zero, and every call answers it); Finish ends it, and the destructor
// does so when nobody did.
class TCompressionAPI : public ICompressionAPI {
public:
    // Level: the TDeflateType index 0-4.
    static std::unique_ptr<TCompressionAPI> CreateCompressor(TCompressMethod CompressMethod,
                                                             std::uint8_t Level, std::int64_t FileSize);
    // CompType: the ZIP method id (8, 9, 14, 97, 98).
    static std::unique_ptr<TCompressionAPI> CreateDecompressor(std::uint16_t CompType);
    ~TCompressionAPI() override;

    // Hands Strm to the worker until it wants more input or room, or finishes: 0 more wanted,
    // 1 finished, -3 failed, or ErrCode.
    std::int32_t Compress(nbk_stream& strm, std::int32_t flush) override;
    // Ends the job: the worker sees the end of input and no more room. 1 when the library
    // function succeeded, -3 when it failed, ErrCode when no job ran.
    std::int32_t FinishCompression(nbk_stream& strm) override;
    std::int32_t Decompress(nbk_stream& strm, std::int32_t flush) override { return Compress(strm, flush); }
    std::int32_t ResetDecompression(nbk_stream&) override { return kZUnsupported; }
    std::int32_t FinishDecompression(nbk_stream& strm) override { return FinishCompression(strm); }
    // Whether the job can still run whole on the calling thread: a decompression the worker
    // has not been given yet.
    bool CanDecodeInMemory() const { return fRunning && !fHandedOver && !IsCompressor && ErrCode == kZOk; }
    // Runs the job on the calling thread with all of strm's input and its room for output,
    // and ends it: 1 when the library function succeeded, 0 when the room was too small for
    // the output (what fitted is there), -3 when it failed. Only when CanDecodeInMemory().
    std::int32_t DecodeInMemory(nbk_stream& strm);

    std::int32_t ErrCode = 0;
    bool IsCompressor = false;

private:
    TCompressionAPI() = default;
    void Start(bool isCompressor, TCompressMethod method, std::uint8_t level, std::int64_t fileSize,
               std::uint16_t compType);
    // Gives the job to the worker, on the first call that needs it.
    void HandOver();
    bool fRunning = false;
    bool fHandedOver = false;
};

// What the codec streams need of the current entry's encryption (the ZIP AES forms, the traditional
// cipher, strong encryption). Each call raises on failure; the streams then fail the entry
// and never write plaintext for an encrypted method.
class IStreamCipher {
public:
    virtual ~IStreamCipher() = default;
    // A block about to be written: the bytes to write instead are appended to Out.
    virtual void EncryptBlock(TEncryptionMethod Method, const std::uint8_t* Buf, std::int32_t Count,
                              std::vector<std::uint8_t>& Out) = 0;
    // A block read from the archive: its plain bytes are appended to Out.
    virtual void DecryptBlock(TEncryptionMethod Method, const std::uint8_t* Buf, std::int32_t Count,
                              std::vector<std::uint8_t>& Out) = 0;
    // The end of the entry's encrypted data: the last plain bytes are appended to Out.
    virtual void FinishDecryption(TEncryptionMethod Method, std::vector<std::uint8_t>& Out) = 0;
};
// The cipher of the entry being processed, process-wide like the entry itself; null: none.
IStreamCipher*& StreamCipher();

// Base of the codec streams: the archive stream underneath (not owned), where this stream
// last left it, and a 64 KB block.
class TCustomStream : public TMStream32 {
public:
    static constexpr std::int32_t kBlockSize = 65536;
    explicit TCustomStream(TMStream32* Strm);

    std::int64_t Read(void*, std::int64_t) override { return -1; }
    std::int64_t Write(const void*, std::int64_t) override { return -1; }
    std::int64_t Seek(std::int64_t, int) override { return -1; }

    std::int32_t BSize = 32;
    std::vector<std::uint8_t> fBuffer;
    TEncryptionMethod EncryptionMethod = emNone;
    TMStream32* fStrm;
    std::int64_t fStrmPos = 0;
    nbk_stream FZRec;

protected:
    // fStrm back at fStrmPos when someone moved it.
    void RestorePosition();
    bool Cancelled() const { return FZRec.cb.pCancel && *FZRec.cb.pCancel; }
    // Encrypts Count bytes for the entry's method and writes them to fStrm; raises
    // ECompressionError when the cipher fails or the write comes back short.
    void WriteEncrypted(const std::uint8_t* Buf, std::int32_t Count);
};

// Compresses what is written to it into Dest through the worker.
class TCompressStream : public TCustomStream {
public:
    // Level: the TDeflateType index 0-4.
    TCompressStream(TMStream32* Dest, std::int32_t max_wbits, std::uint8_t Level,
                    TCompressMethod CompressMethod, std::int64_t FileSize);
    ~TCompressStream() override;

    // Raises ECompressionError when the codec fails (also when it is missing).
    std::int64_t Write(const void* Buffer, std::int64_t Count) override;
    // Answers total_in for a zero offset from the current position; -1 otherwise.
    std::int64_t Seek(std::int64_t Offset, int Origin) override;
    // CRC-32 of the data written so far.
    std::uint32_t GetCrcValue() const { return FZRec.cb.CRC ^ 0xFFFFFFFFu; }
    std::int32_t GetCompressionRate() const;
    // Flushes the codec, writes the rest and ends the job; raises ECompressionError on
    // failure. The destructor does it when nobody called it (and swallows the failure).
    void Finish();

    std::int32_t lastcode = 0;
    bool bCancel = false;
    std::unique_ptr<TCompressionAPI> CompressionAPI;

protected:
    virtual void doInitialize(TCompressMethod CompressMethod, std::uint8_t Level, std::int64_t FileSize);
    virtual void doCompEnd();

private:
    void WriteBlock();
    bool fFinished = false;
};

// Decompresses entry data read from Source through the worker.
class TDecompressStream : public TCustomStream {
public:
    TDecompressStream(TMStream32* Source, TArcType arctype, std::uint16_t CompType, std::int32_t def_wbits,
                      TEncryptionMethod EncryptionMethod);
    ~TDecompressStream() override;

    // The BH reader's read: Count bytes of output, the input refilled by reads of up to Count
    // bytes. Answers the bytes produced (fewer at the end of the data) or a negative code.
    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    // The reader's read: up to OutSize bytes into Buffer, reading at most CompressedRemaining
    // compressed bytes in pieces of ReadSize (lowering CompressedRemaining). Answers the bytes
    // produced (OutSize unless the data ended first) or a negative code: -5 when a split
    // archive's volume ended and the next one is needed, -3 for bad data or a failed
    // decryption (aeserror is set then), -6 when the codec is missing.
    std::int64_t Read(std::uint8_t* Buffer, std::int64_t& CompressedRemaining, std::int64_t OutSize,
                      std::int64_t ReadSize);
    // Forward only, by reading and discarding; answers total_out.
    std::int64_t Seek(std::int64_t Offset, int Origin) override;

    TArcType myarctype;
    std::unique_ptr<TCompressionAPI> CompressionAPI;
    std::int64_t FileBytesRead = 0;
    bool aeserror = false;
    // The entry's unpacked size when known. A first read that asks for all of it, with packed
    // data of at most kInMemoryBound, is decoded on the calling thread in one go.
    std::int64_t UnpackedSize = -1;
    static constexpr std::int64_t kInMemoryBound = 1 << 20;

private:
    // Decrypts the fresh input in fBuffer; false (aeserror) when the cipher failed.
    bool DecryptInput(std::int32_t count);
    std::int64_t ReadInMemory(std::uint8_t* Buffer, std::int64_t& CompressedRemaining, std::int64_t OutSize);
    // Counts what one run of the codec gave into a window of Room bytes and marks the end of
    // the data; true when the codec reached it.
    bool TakeRun(std::int32_t Code, std::uint32_t Room, std::int64_t& Produced);
    bool FinalizeDecryption();
    // Runs Step (a call of the entry's cipher that leaves the plain bytes in fPlain) and hands
    // those to the decoder as its input; false (aeserror) when the cipher failed or is missing.
    bool Decrypt(const std::function<void(IStreamCipher& Cipher)>& Step);
    std::vector<std::uint8_t> fPlain;
    bool fFinalized = false;
};

// Method 0: copies into Dest with the CRC or encryption.
class TStoreStream : public TCustomStream {
public:
    // BitSize: the CRC width, 16 or 32. Without encryption the CRC starts at 0 (16) or
    // 0xFFFFFFFF (32); with encryption zsp.CRC carries the CRC computed beforehand.
    TStoreStream(TMStream32* Dest, const nbk_stream_plus& zsp, std::int32_t BitSize);

    // Answers the bytes taken, 0 when encryption or the write failed (aeserror for the cipher).
    std::int64_t Write(const void* Buffer, std::int64_t Count) override;
    // Count 0: the whole Source from its start. Answers Count.
    virtual std::int64_t CopyFrom(TMStream32& Source, std::int64_t Count);
    std::int64_t CopyStream(TMStream32& InStream);

    TMStream32** pInStream = nullptr;
    bool* CancelCallBackPtr = nullptr;
    TStreamNotify ProgressCallBackProc;
    bool aeserror = false;
    std::uint16_t Crc16() const { return static_cast<std::uint16_t>(FZRec.cb.CRC); }
};

// The CRC pre-pass of encrypted entries: Len bytes from the current position (0: the whole
// stream from its start), no progress. BitSize 16 starts at 0, 32 at 0xFFFFFFFF.
class TCalcStreamCRC : public TCustomStream {
public:
    TCalcStreamCRC(TMStream32* InStream, TStreamNotify ProgressProc, bool* CancelPtr,
                   const nbk_stream_plus& zsp, std::int32_t BitSize, std::int64_t Len);
    std::uint32_t CRC = 0;
};
// The CRC-32 register of Stream (no final inversion); the stream is set back to 0.
std::uint32_t CalcStreamCRC32(TMStream32& Stream, const nbk_stream_plus& zsp, bool* CancelPtr,
                              TStreamNotify ProgressProc, std::int64_t Len);

// Reads 256 bytes at Pos and answers the text up to the first NUL; Pos moves past the NUL.
std::string ReadFilename_NullTerminate(TMStream32& stream, std::int64_t& pos);
// Reads min(Len, 511) bytes at the current position (or at Pos, which advances by Len).
std::string ReadFilename_DefinedLen(TMStream32& stream, std::int64_t len);
std::string ReadFilename_DefinedLen(TMStream32& stream, std::int64_t& pos, std::int64_t len);

} // namespace kv
