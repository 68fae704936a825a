// The panes that show PDF documents, sound and video. They live in a module of their own
// beside the program (kPreviewModule), which the viewer loads the first time it shows one of
// them: a run that shows none of them (every headless one) never maps the media and PDF
// libraries they need.
#pragma once

#include <QString>

class QObject;
class QWidget;

namespace kv {

// The module's file name in the program folder.
inline constexpr const char* kPreviewModule = "libkvpreview.so";
// The function the module exports: makes a pane of the given kind under Parent (owned by
// Parent, as any child widget); null for an unknown kind.
inline constexpr const char* kPreviewFactory = "kvMakePreviewPane";

enum class TPreviewKind : int { pkPdf = 1, pkMedia = 2 };

class TPreviewPane {
public:
    // The pane's widget (the same object: deleting the widget ends the pane).
    virtual QWidget* Widget() = 0;
    // Shows File. A PDF answers whether its pages can be read; sound and video stream, so
    // they answer true once the player has the file.
    virtual bool Load(const QString& file) = 0;
    // Lets the file go (a player stops).
    virtual void Clear() = 0;
    // What does the work: the PDF document or the media player.
    virtual QObject* Engine() const = 0;

protected:
    ~TPreviewPane() = default;
};

using TPreviewFactory = TPreviewPane* (*)(int kind, QWidget* parent);

} // namespace kv
