// Thin owners of a file descriptor for the 7-Zip binding's streams: open, read, write,
// seek with 64-bit positions, length and times. Every call answers whether it worked;
// none raises.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kv {

// Faults a test injects into this file layer: an open for reading that fails as it does for a
// file the user may not read (EACCES), and a rename that fails. Empty members inject nothing.
struct TFileIOFaults {
    std::function<bool(const std::string& fileName)> FailReadOpen;
    std::function<bool(const std::string& from, const std::string& to)> FailRename;
};
TFileIOFaults& FileIOFaults();

// Renames From to To (one file system; an existing To is replaced), honouring the faults.
bool RenameFileIO(const std::string& from, const std::string& to);

// How TOutFile::Open treats an existing file.
enum class TCreationDisposition { CreateNew, CreateAlways, OpenExisting };

// Seek origins, as the library numbers them.
enum : std::uint32_t { FILE_BEGIN = 0, FILE_CURRENT = 1, FILE_END = 2 };

class TFileBase {
public:
    TFileBase() = default;
    ~TFileBase() { Close(); }
    TFileBase(const TFileBase&) = delete;
    TFileBase& operator=(const TFileBase&) = delete;

    // The internal open: closes what is open, then opens Name with open(2) Flags. A file
    // created exclusively (O_EXCL) gets mode 0600, others 0666 less the umask.
    bool _Create(const std::string& fileName, int flags);
    // Takes over an open descriptor (closing what was open).
    void Attach(int fd);
    bool Close();
    bool IsOpen() const { return m_FileIsOpen; }
    int Handle() const { return m_Handle; }

    bool GetPosition(std::uint64_t& aPosition) const;
    bool GetLength(std::uint64_t& aLength) const;
    // A negative distance is made absolute from the method's origin first; a target
    // before the file start leaves the position unchanged.
    bool _Seek(std::int64_t aDistanceToMove, std::uint32_t aMoveMethod, std::uint64_t& aNewFilePosition);
    bool Seek(std::int64_t aPosition, std::uint64_t& aNewPosition) {
        return _Seek(aPosition, FILE_BEGIN, aNewPosition);
    }
    bool SeekToBegin() {
        std::uint64_t p = 0;
        return Seek(0, p);
    }
    bool SeekToEnd(std::uint64_t& aNewPosition) { return _Seek(0, FILE_END, aNewPosition); }

protected:
    bool m_FileIsOpen = false;
    int m_Handle = -1;
};

class TInFile : public TFileBase {
public:
    bool Open(const std::string& aFileName);
    // Reads up to aSize bytes (retrying short reads until the end of the file).
    bool Read(void* aData, std::uint32_t aSize, std::uint32_t& aProcessedSize);
};

class TOutFile : public TFileBase {
public:
    void SetOpenCreationDisposition(TCreationDisposition d) { m_CreationDisposition = d; }
    void SetOpenCreationDispositionCreateAlways() {
        m_CreationDisposition = TCreationDisposition::CreateAlways;
    }
    void SetOpenCreationDispositionOpenExisting() {
        m_CreationDisposition = TCreationDisposition::OpenExisting;
    }
    bool Open(const std::string& aFileName);
    bool Write(const void* aData, std::uint32_t aSize, std::uint32_t& aProcessedSize);
    bool SetLength(std::uint64_t aLength);
    // Times in nanoseconds since 1970 (null leaves a time unchanged).
    bool SetTime(const std::int64_t* aLastAccessTime, const std::int64_t* aLastWriteTime);

private:
    TCreationDisposition m_CreationDisposition = TCreationDisposition::CreateNew;
};

} // namespace kv
