// A DLL that a test plugin imports and that the probe's tests keep out of
// every folder Windows searches.

extern "C" __declspec(dllexport) int probe_missing_dependency_answer()
{
    return 42;
}
