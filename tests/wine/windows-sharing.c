/* Windows' share check for the tracker, in the share-check build alone
   (pelmora-tracker-Oxel-share-check.dll), never in the shipped plugin.

   On Windows a read/write open of a HID collection fails while another
   program holds it without sharing (and always for one the system owns);
   an open without access still succeeds. wine 8.0's hidclass grants every
   open (dlls/hidclass.sys: pdo_create checks nothing), so under wine no
   program can hold the tracker that way. hold-device.exe announces that it
   holds the device with a named mutex, and this seam refuses read/write
   opens of HID interfaces while it exists, as Windows would: hidapi's calls
   to CreateFileW go through the import pointer defined here, which the
   linker takes before kernel32's. Opens without access, as enumeration
   makes them, go through untouched. */
#include <windows.h>

#include <wchar.h>

typedef HANDLE(WINAPI* create_file_w)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);

static HANDLE WINAPI shared_create_file_w(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                          DWORD disposition, DWORD flags, HANDLE template_file)
{
    static create_file_w real;
    if (!real)
        real = (create_file_w)(void (*)(void))GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateFileW");
    if ((access & (GENERIC_READ | GENERIC_WRITE)) && path && (wcsstr(path, L"\\hid#") || wcsstr(path, L"\\HID#")))
    {
        HANDLE held = OpenMutexW(SYNCHRONIZE, FALSE, L"oxel-wine-e2e-held");
        if (held)
        {
            CloseHandle(held);
            SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
    }
    return real(path, access, share, security, disposition, flags, template_file);
}

create_file_w __imp_CreateFileW = shared_create_file_w;
