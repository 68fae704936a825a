// The real library, loaded the way a file manager loads it: by absolute path, through its
// four exports only.
#include "shellext/QXSHLEXT.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/shellext/ShellextTestSupport.h"

namespace kv::shellext {
namespace {

namespace fs = std::filesystem;

// Differs from the three registered class ids only in the first group, which ends in 6B where
// theirs end in 68, 69 and 6A.
const CLSID kUnknownClass = {0xE03D3E6B, 0x0F44, 0x3D45, {0xB1, 0x5F, 0xBC, 0xFD, 0x8A, 0x8B, 0x4C, 0x7E}};

// A host: the library and its exports.
class TLoadedServer {
public:
    // RTLD_NOW resolves the symbols during the load, so an unresolved one fails here and not in
    // the middle of a test. After a failed load the four pointers stay null and Loaded() is false.
    explicit TLoadedServer(const std::string& path) {
        fHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!fHandle) return;
        GetClassObject = reinterpret_cast<TDllGetClassObject>(dlsym(fHandle, "DllGetClassObject"));
        CanUnloadNow = reinterpret_cast<TDllCanUnloadNow>(dlsym(fHandle, "DllCanUnloadNow"));
        Register = reinterpret_cast<TDllRegisterServer>(dlsym(fHandle, "DllRegisterServer"));
        Unregister = reinterpret_cast<TDllUnregisterServer>(dlsym(fHandle, "DllUnregisterServer"));
    }
    // Objects and factories from the library have to be released before this runs, because their
    // code is unmapped with it.
    ~TLoadedServer() {
        if (fHandle) dlclose(fHandle);
    }
    // A copy would hold the same handle and close it a second time.
    TLoadedServer(const TLoadedServer&) = delete;
    TLoadedServer& operator=(const TLoadedServer&) = delete;

    // Has to be asserted before a pointer is called, since none of the calls below checks for
    // null.
    bool Loaded() const { return fHandle && GetClassObject && CanUnloadNow && Register && Unregister; }
    void* Symbol(const char* name) const { return dlsym(fHandle, name); }

    // An object of Class with interface Iid, through the class factory.
    HRESULT Create(const CLSID& classId, const IID& iid, void** object, IUnknown* outer = nullptr) {
        // The factory is released whether or not CreateInstance succeeds; the new object lives on
        // without it. When no factory is given, the function returns early and does not touch
        // *object.
        IClassFactory* factory = nullptr;
        HRESULT hr = GetClassObject(classId, IID_IClassFactory, reinterpret_cast<void**>(&factory));
        if (FAILED(hr)) return hr;
        hr = factory->CreateInstance(outer, iid, object);
        factory->Release();
        return hr;
    }

    TDllGetClassObject GetClassObject = nullptr;
    TDllCanUnloadNow CanUnloadNow = nullptr;
    TDllRegisterServer Register = nullptr;
    TDllUnregisterServer Unregister = nullptr;

private:
    void* fHandle = nullptr;
};

// Also the text expected under InprocServer32, so the path has to be spelled the way the library
// reports its own.
const std::string kLibrary = test::ShellLibraryPath();

TEST(QXSHLEXTTest, TheLibraryShowsItsFourExportsOnly) {
    std::string out;
    // Reads the dynamic symbol table, which is what dlsym searches, and leaves out symbols the
    // library merely imports.
    ASSERT_EQ(test::RunTool({"nm", "-D", "--defined-only", kLibrary}, &out), 0);
    std::istringstream lines(out);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        // The name is the last field of an nm line: "0000000000001139 T DllCanUnloadNow" gives
        // "DllCanUnloadNow". Without a space, npos + 1 wraps to 0 and the whole line is taken.
        const std::string name = line.substr(line.find_last_of(' ') + 1);
        // The sanitizer build adds its own markers to every module.
        if (name.starts_with("__asan") || name.starts_with("__ubsan") || name.starts_with("___asan"))
            continue;
        names.push_back(name);
    }
    // Makes the comparison independent of the order in which nm prints.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                               "DllUnregisterServer"}));
    std::string deps;
    // The dynamic section names the shared libraries that the loader must bring in, so a direct
    // dependency on Qt would show up here.
    ASSERT_EQ(test::RunTool({"readelf", "-d", kLibrary}, &deps), 0);
    EXPECT_EQ(deps.find("Qt"), std::string::npos);
}

TEST(QXSHLEXTTest, ClassesFactoriesAndInterfaces) {
    test::TShellSandbox box;
    TLoadedServer server(kLibrary);
    ASSERT_TRUE(server.Loaded()) << dlerror();

    // A non-null start value proves that the failing call itself clears the pointer; the same
    // trick is used for each refused request below.
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(server.GetClassObject(kUnknownClass, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    object = reinterpret_cast<void*>(0x1);
    // The class is known this time, but its class object is a factory and does not answer the
    // interface of the objects it makes.
    EXPECT_EQ(server.GetClassObject(CLSID_ContextMenu, IID_IContextMenu, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);

    // Which interfaces each class answers.
    const IID* all[] = {&IID_IUnknown, &IID_IShellExtInit, &IID_IContextMenu, &IID_IDropTarget,
                        &IID_IPersist, &IID_IPersistFile,  &IID_IDataObject,  &IID_IClassFactory};
    const std::pair<const CLSID*, std::vector<const IID*>> classes[] = {
        {&CLSID_ContextMenu, {&IID_IUnknown, &IID_IShellExtInit, &IID_IContextMenu}},
        {&CLSID_DragDropContextMenu, {&IID_IUnknown, &IID_IShellExtInit, &IID_IContextMenu}},
        {&CLSID_DropTarget, {&IID_IUnknown, &IID_IDropTarget, &IID_IPersist, &IID_IPersistFile}},
    };
    for (const auto& [classId, supported] : classes) {
        IUnknown* unknown = nullptr;
        ASSERT_EQ(server.Create(*classId, IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
        for (const IID* iid : all) {
            // Compares addresses, not ids, which works because both lists point to the same IID
            // constants.
            const bool expected = std::find(supported.begin(), supported.end(), iid) != supported.end();
            void* asked = reinterpret_cast<void*>(0x1);
            // A successful query adds a reference, so the branch below has to give back one for
            // asked and one for back.
            EXPECT_EQ(unknown->QueryInterface(*iid, &asked), expected ? S_OK : E_NOINTERFACE)
                << GuidToString(*classId) << " " << GuidToString(*iid);
            if (expected) {
                ASSERT_NE(asked, nullptr);
                // Every interface leads back to the same object.
                IUnknown* back = nullptr;
                // COM identity: asking any interface for IUnknown must give the same pointer, as
                // hosts compare objects that way.
                static_cast<IUnknown*>(asked)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back));
                EXPECT_EQ(back, unknown);
                back->Release();
                static_cast<IUnknown*>(asked)->Release();
            } else {
                EXPECT_EQ(asked, nullptr);
            }
        }
        // Zero shows that the references taken in the loop were all returned and that only the one
        // from Create was left.
        EXPECT_EQ(unknown->Release(), 0u);
        // Asking a class for an interface it lacks gives nothing and leaves no object.
        void* none = reinterpret_cast<void*>(0x1);
        // The object is made before it can be asked for the interface, so a refusal must also
        // destroy it. CanUnloadNow after the loop would report one left behind.
        EXPECT_EQ(server.Create(*classId, IID_IDataObject, &none), E_NOINTERFACE);
        EXPECT_EQ(none, nullptr);
    }
    EXPECT_EQ(server.CanUnloadNow(), S_OK);

    // Aggregation is refused.
    IUnknown* outer = nullptr;
    // Serves only as a non-null outer object for the next call.
    ASSERT_EQ(server.Create(CLSID_ContextMenu, IID_IUnknown, reinterpret_cast<void**>(&outer)), S_OK);
    void* inner = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(server.Create(CLSID_DropTarget, IID_IUnknown, &inner, outer), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(inner, nullptr);
    outer->Release();
}

TEST(QXSHLEXTTest, TheLibraryStaysWhileAnObjectOrALockLives) {
    test::TShellSandbox box;
    TLoadedServer server(kLibrary);
    ASSERT_TRUE(server.Loaded()) << dlerror();
    EXPECT_EQ(server.CanUnloadNow(), S_OK);

    IContextMenu* menu = nullptr;
    ASSERT_EQ(server.Create(CLSID_ContextMenu, IID_IContextMenu, reinterpret_cast<void**>(&menu)), S_OK);
    EXPECT_EQ(server.CanUnloadNow(), S_FALSE);
    menu->AddRef();
    // Creation gave one reference and AddRef a second, so this Release leaves 1 and the object
    // must still hold the library.
    EXPECT_EQ(menu->Release(), 1u);
    EXPECT_EQ(server.CanUnloadNow(), S_FALSE);
    EXPECT_EQ(menu->Release(), 0u);
    EXPECT_EQ(server.CanUnloadNow(), S_OK);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(server.GetClassObject(CLSID_DropTarget, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(server.CanUnloadNow(), S_OK); // a factory alone does not hold the library
    // Locks are counted: after two locks a single unlock leaves one, and the library still has to
    // stay.
    factory->LockServer(1);
    factory->LockServer(1);
    EXPECT_EQ(server.CanUnloadNow(), S_FALSE);
    factory->LockServer(0);
    EXPECT_EQ(server.CanUnloadNow(), S_FALSE);
    factory->LockServer(0);
    factory->LockServer(0); // one unlock too many changes nothing
    EXPECT_EQ(server.CanUnloadNow(), S_OK);
    // Shows that the surplus unlock was not counted. A counter that had gone to -1 would only come
    // back to 0 here and wrongly allow unloading.
    factory->LockServer(1);
    EXPECT_EQ(server.CanUnloadNow(), S_FALSE);
    factory->LockServer(0);
    factory->Release();
    EXPECT_EQ(server.CanUnloadNow(), S_OK);
}

// The keys of the class root below the store's machine classes, as "key=default" lines.
std::string ClassKeys() {
    // Reads the store from the test's own process, independent of the library's exports. The
    // result is empty when the CLSID key cannot be opened.
    TRegistry reg;
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    std::string out;
    if (!reg.OpenKeyReadOnly("\\CLSID")) return out;
    // Lines come in the order of GetKeyNames, and the expected texts rely on that being ascending
    // by id.
    for (const std::string& name : reg.GetKeyNames()) {
        TRegistry key;
        key.SetRootKey(HKEY_CLASSES_ROOT);
        key.OpenKeyReadOnly("\\CLSID\\" + name);
        out +=
            name + "=" + key.ReadString("") + " values:" + std::to_string(key.GetValueNames().size()) + "\n";
        for (const std::string& sub : key.GetKeyNames()) {
            TRegistry subKey;
            subKey.SetRootKey(HKEY_CLASSES_ROOT);
            subKey.OpenKeyReadOnly("\\CLSID\\" + name + "\\" + sub);
            out += "  " + sub + "=" + subKey.ReadString("") +
                   " values:" + std::to_string(subKey.GetValueNames().size()) +
                   " keys:" + std::to_string(subKey.GetKeyNames().size()) + "\n";
        }
    }
    return out;
}

// Must match the layout of ClassKeys character for character. The default value is counted too, so
// "values:1" means that a key holds its default and nothing else.
std::string ExpectedRegistration(const std::string& library) {
    return "{E03D3E68-0F44-3D45-B15F-BCFD8A8B4C7E}=KavelinZip Shell Extensions values:1\n"
           "  InprocServer32=" +
           library +
           " values:1 keys:0\n"
           "{E03D3E69-0F44-3D45-B15F-BCFD8A8B4C7E}=KavelinZip Shell Extensions DragDrop Handler values:1\n"
           "  InprocServer32=" +
           library +
           " values:1 keys:0\n"
           "{E03D3E6A-0F44-3D45-B15F-BCFD8A8B4C7E}=KavelinZip Shell Extensions Drop Handler values:1\n"
           "  InprocServer32=" +
           library + " values:1 keys:0\n";
}

TEST(QXSHLEXTTest, RegistrationThroughTheExports) {
    test::TShellSandbox box;
    // Another server's class stays as it is.
    {
        // The block ends this registry object before the library works on the same store.
        TRegistry reg;
        reg.SetRootKey(HKEY_CLASSES_ROOT);
        ASSERT_TRUE(reg.OpenKey("\\CLSID\\{00000000-1111-2222-3333-444444444444}", true));
        reg.WriteString("", "Someone else");
    }
    // Goes in front of the expected text because its id starts with 0 and theirs with E.
    const std::string other = "{00000000-1111-2222-3333-444444444444}=Someone else values:1\n";
    TLoadedServer server(kLibrary);
    ASSERT_TRUE(server.Loaded()) << dlerror();
    EXPECT_EQ(server.Register(), S_OK);
    EXPECT_EQ(ClassKeys(), other + ExpectedRegistration(kLibrary));
    // Registering twice changes nothing.
    EXPECT_EQ(server.Register(), S_OK);
    EXPECT_EQ(ClassKeys(), other + ExpectedRegistration(kLibrary));
    EXPECT_EQ(server.Unregister(), S_OK);
    EXPECT_EQ(ClassKeys(), other);
    // Removing keys that are already gone counts as success.
    EXPECT_EQ(server.Unregister(), S_OK);

    // A store that cannot be written: a failure, not a crash.
    fs::remove_all(box.Path("registry"));
    // No key folder can be created below a regular file, not even by root, whom a mere permission
    // change would not stop.
    box.Temp().WriteFile("registry", "a file where the folder should be");
    EXPECT_EQ(server.Register(), E_FAIL);
}

// The program's installer switches run the registration helper on the real library.
TEST(QXSHLEXTTest, RegistrationThroughTheProgram) {
    test::TShellSandbox box;
    const std::string kvzip = std::string(KV_BUILD_PROGRAM_DIR) + "/kvzip";
    // A private home: the switches also write and remove the file-manager hooks.
    const std::vector<std::string> env = {"env",
                                          "-u",
                                          "XDG_DATA_HOME",
                                          "HOME=" + box.Path("home"),
                                          "KVZIP_REGISTRY_DIR=" + box.Path("registry"),
                                          "QT_QPA_PLATFORM=offscreen"};
    // Builds "env -u XDG_DATA_HOME HOME=... kvzip <flag>". XDG_DATA_HOME is dropped because a
    // value set there would take precedence over the private HOME.
    auto run = [&](const char* flag) {
        std::vector<std::string> argv = env;
        argv.push_back(kvzip);
        argv.push_back(flag);
        return test::RunTool(argv);
    };
    // The helper is not waited for: the keys appear (or go) shortly after.
    auto waitFor = [](const std::function<bool()>& done) {
        // Polls up to 300 times, 20 ms apart, so it gives up after about 6 seconds. The condition
        // is evaluated once more for the result.
        for (int i = 0; i < 300 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return done();
    };
    ASSERT_EQ(run("-register"), 0);
    // The sandbox is new and holds no foreign class, so the three classes are the whole content.
    EXPECT_TRUE(waitFor([&] { return ClassKeys() == ExpectedRegistration(kLibrary); })) << ClassKeys();
    ASSERT_EQ(run("-unregister"), 0);
    // Empty text covers both a CLSID key that is gone and one that has no keys left.
    EXPECT_TRUE(waitFor([&] { return ClassKeys().empty(); })) << ClassKeys();
}

} // namespace
} // namespace kv::shellext
