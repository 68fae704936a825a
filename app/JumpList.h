// The program's list of tasks and recent archives on the desktop. The tasks become the
// actions of the program's desktop entry (the menu a dock or launcher shows for the program);
// the recent archives go to the desktop's list of recently used files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class TJumpItem {
public:
    virtual ~TJumpItem() = default;
    // The category the item belongs to (empty: the tasks of the program itself).
    std::string CustomCategory;
};

class TJumpSeparator : public TJumpItem {};

class TJumpPath : public TJumpItem {
public:
    std::string Path;
};

class TJumpTask : public TJumpItem {
public:
    std::string Arguments, ApplicationPath, Description;
    std::int32_t IconResourceIndex = 0; // -1: no icon
    std::string IconResourcePath, Title, WorkingDirectory;
};

class TJumpList {
public:
    TJumpList();
    virtual ~TJumpList() = default;

    bool ShowFrequentCategory = false, ShowRecentCategory = false;
    std::vector<std::unique_ptr<TJumpItem>> JumpItems;

    const std::string& ApplicationId() const { return fApplicationId; }
    void SetApplicationId(const std::string& value);

    void Clear();
    // Records an existing file in the desktop's recently used files.
    void AddToRecentCategory(const std::string& itemPath);
    void AddToRecentCategory(const TJumpPath& item);
    TJumpPath& AddJumpPath(const std::string& path, const std::string& category = {});
    TJumpTask& AddJumpTask(const std::string& category = {});
    TJumpSeparator& AddJumpSeparator(const std::string& category = {});

    // Writes the tasks as the desktop entry's actions: categories sorted (without case, the
    // program's own first), tasks in list order; the entry is rewritten only when it
    // changes. Separators and paths give no action. Answers false when it could not be written.
    bool Apply();
    // Takes every action off the desktop entry.
    bool DeleteList();

private:
    std::string fApplicationId;
    std::string fModulePath;
};

} // namespace kv
