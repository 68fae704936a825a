// Skins: the look of every window. A skin is a folder SKINS/<name>/ holding <name>.skinres (a
// Qt style sheet, or nothing but the name of a Qt style when the skin file has no extension),
// an optional settings.ini with the colours of the archive list and of the pages' action
// buttons, and an optional image folder whose pictures replace the built-in glyphs.
//
// settings.ini, colours as decimal or "$"-hexadecimal numbers in the order 0x00BBGGRR:
//   [Filelist]  Color, SelectionBlendColorSelRect, SelectionColor, ...  -> lvcolor[0..15]
//   [General]   StartButtBack, StartButtText                            -> lvcolor[16], [17]
//               DisableAero (1: forms take the skin's look), FormColor, Icons (image folder)
// A colour that is missing, empty or no number between 0 and $FFFFFF stays unset (-1).
//
// Skins live in the user's folder ($XDG_DATA_HOME/kvzip/SKINS, where skin packages are
// installed) and in the program folder's SKINS; a name found in both is the user's.
#pragma once

#include <QPixmap>
#include <QProxyStyle>
#include <QString>
#include <string>
#include <vector>

class QMenu;
class QPushButton;
class QWidget;

namespace kv {

class TMainFormBase;

// A colour text of settings.ini: its value, or -1 when it is empty or no colour.
int SkinColourValue(const std::string& text);
// A stored colour (0x00BBGGRR) as a Qt colour.
QColor SkinQColor(int bgr);
// The skin's name: the skin file's name less its ".skinres" extension.
std::string SkinNameOf(const std::string& skinFile);

// Reads settings.ini of the skin into the shared state: lvcolor (all reset to unset first),
// disableaero2 and formcolor (kept when absent) and curicons ("<name>/<Icons>"). A missing
// file leaves the colours unset and the rest as it was.
void ReadSkinSettings(const std::string& iniFile, const std::string& name);

// The picture of File, or an empty one when it does not exist or is no picture.
QPixmap mygetbitmap(const std::string& file);
// A file of the current skin's image folder (it need not exist).
std::string SkinImageFile(const std::string& name);

// The command image lists: 32, 16 and 48 pixels. Slots the skin gives no picture stay empty
// (the windows then use their built-in glyphs).
struct TResourceForm {
    std::vector<QPixmap> cxImageList1, cxImageList2, cxImageList3;
    // Empties the lists; cxImageList2 gets its 129 fixed slots.
    void Reset();
};
TResourceForm& ResourceForm();
// Loads the skin's pictures of the image lists from Folder (the image folder, with a trailing
// '/'): fixed slots of cxImageList2, and cxImageList3 rebuilt from the pictures that exist.
void LoadSkinImageLists(TResourceForm& res, const std::string& folder);

// Applies a skin file: the style sheet or Qt style, settings.ini, the main window's colour,
// pictures and glyphs. Called once while the main window is made.
void SelectSkin(TMainFormBase& main, const std::string& skinFile);

// The per-form rule: answers whether the form takes the skin's look (disableaero2 is 1);
// otherwise a set formcolor becomes the form's background.
bool dxSkinController1SkinForm(QWidget* form);

// The action buttons' painter "MyPainter": the style in force, with a one-pixel frame in
// lvcolor[16] around every push button, drawn twice (two pixels) around the default button.
class TMyCustomPainter : public QProxyStyle {
    Q_OBJECT
public:
    TMyCustomPainter();
    static QString LookAndFeelName() { return "MyPainter"; }
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override;
    void DrawButtonBorder(QPainter* painter, QRect rect, bool isDefault) const;
};
// Gives Button the painter (owned by the button, made once) and the skin's start-button colours.
void UseMyPainter(QPushButton* button);

// The skins the user can choose: folders F holding F/F.skinres, the user's folder first, then
// the program's; a name that differs from one listed only in letter case is left out.
struct TSkinEntry {
    std::string name, file;
};
std::vector<TSkinEntry> ListSkins();
// The user's skin folder: $XDG_DATA_HOME/kvzip/SKINS (else ~/.local/share/kvzip/SKINS).
std::string UserSkinsDir();

// The restart after a new skin or language: the options and the window's geometry are
// saved, the program is started again with Args, and this process closes without saving a
// second time.
void RestartProgram(TMainFormBase& main, const std::vector<std::string>& args);
// The archive open in the program (RealArchive, else ZipFileW) as the restart's one
// argument; none without an open archive.
std::vector<std::string> RestartArgs();
// Chooses a skin file: nothing when it is the current one; otherwise it becomes current and
// the program restarts with Args.
void ChooseSkin(TMainFormBase& main, const std::string& skinFile, const std::vector<std::string>& args);
// Stores a language choice ("-": chosen from the locale) and restarts with Args. When the
// language cannot be written, nothing else happens.
void setqxlanguage(TMainFormBase& main, const std::string& code, const std::vector<std::string>& args);

// The skin and language menus: rebuilt each time they open.
void FillSkinMenu(QMenu* menu, TMainFormBase& main);
void FillLanguageMenu(QMenu* menu, TMainFormBase& main);

} // namespace kv
