// The font library keeps its caches for the life of the process; the leak checker of the
// sanitizer build is told to ignore them (the program's own allocations stay checked). So does
// the sound server's client library (its context, made once per process when the first
// player opens audio), and the PDF library, which keeps the parser's state of a file it
// could not load.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libpulse.so\n"
           "leak:libQt6Pdf.so\n";
}
