// Profile (INI) files: the exchange files the program shares with an outside tool.
//
//   [General]          a section; its name is written as it was given
//   NrFiles=2          a key and its value
//
// Section and key names compare without case (ASCII letters); spaces and tabs around a name
// are not part of it. A value is everything after the first '=' up to the end of the line
// (a CR before the line feed is dropped), taken raw: no quotes are removed and no escapes
// read, so a path keeps its spaces. Lines before the first section, comments (';') and lines
// without '=' are kept as they are when the file is written again.
#pragma once

#include <string>
#include <vector>

namespace kv {

class TIniFile {
public:
    // Reads FileName when it exists; a missing or unreadable file reads as empty.
    explicit TIniFile(std::string fileName);

    const std::string& FileName() const { return fFileName; }

    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    // The value's leading decimal number (a sign allowed); Def when it has none or does not fit.
    int ReadInteger(const std::string& section, const std::string& key, int def) const;
    bool SectionExists(const std::string& section) const;

    // Changes the copy in memory; a new section or key is appended. A value must not hold a
    // line break (it is cut there).
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int value);

    // Writes the file. With Exclusive the file must not exist yet (it is created 0600 and never
    // through a link). False when it cannot be written; errno tells why.
    bool UpdateFile(bool exclusive = false) const;

private:
    struct TLine {
        std::string text; // the line as read, for lines that are no key
        std::string key;  // empty for such lines
        std::string value;
    };
    struct TSection {
        std::string name;
        std::vector<TLine> lines;
    };
    const TSection* Find(const std::string& section) const;
    TSection* Find(const std::string& section);

    std::string fFileName;
    std::vector<TLine> fPreamble;
    std::vector<TSection> fSections;
};

} // namespace kv
