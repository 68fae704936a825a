// What the CAB reader and writer share: the cabinet interface's errors and its file access.
#pragma once

#include "engine/nbkStreams.h"
#include "platform/Cabinet.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv {

using TCabHandle = platform::TCabHandle;

// "Cabinet error %d (type %d)".
class ECabinetError : public std::runtime_error {
public:
    ECabinetError(std::int32_t Code, std::int32_t Type);
    std::int32_t ErrorCode;
    std::int32_t ErrorType;
};
[[noreturn]] void RaiseCabinetError(std::int32_t ErrorCode, std::int32_t ErrorType);

// File access for the cabinet interfaces. Error is 0 on success, else the system's error
// number (-1 when there is none).
class TCabinetFileHandler {
public:
    virtual ~TCabinetFileHandler() = default;
    // OpenFlag: the run-time flags of platform/Cabinet.h (create 0x100, read-write 2, write 1).
    virtual TCabHandle Open(const std::string& FileName, int OpenFlag, int Mode, int& Error) = 0;
    virtual std::uint32_t Read(TCabHandle Handle, void* Buffer, std::uint32_t Count, int& Error) = 0;
    virtual std::uint32_t Write(TCabHandle Handle, const void* Buffer, std::uint32_t Count, int& Error) = 0;
    virtual int Close(TCabHandle Handle, int& Error) = 0;
    virtual long Seek(TCabHandle Handle, long Distance, int SeekType, int& Error) = 0;
    virtual int Delete(const std::string& FileName, int& Error) = 0;
};

// Engine file streams; a file's handle is its descriptor. Streams still open go with the
// handler.
class TStreamCabinetFileHandler : public TCabinetFileHandler {
public:
    TCabHandle Open(const std::string& FileName, int OpenFlag, int Mode, int& Error) override;
    std::uint32_t Read(TCabHandle Handle, void* Buffer, std::uint32_t Count, int& Error) override;
    std::uint32_t Write(TCabHandle Handle, const void* Buffer, std::uint32_t Count, int& Error) override;
    int Close(TCabHandle Handle, int& Error) override;
    long Seek(TCabHandle Handle, long Distance, int SeekType, int& Error) override;
    int Delete(const std::string& FileName, int& Error) override;

private:
    TFileStream32* Find(TCabHandle Handle);
    std::vector<std::unique_ptr<TFileStream32>> fStreams;
};

} // namespace kv
