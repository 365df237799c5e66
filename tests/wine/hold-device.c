/* hold-device VID PID: another program holding the tracker, for the wine
   end-to-end test. Opens the first HID interface of vendor VID and product
   PID (hexadecimal) for reading and writing with no sharing, prints
   "held PATH", and keeps it open until its standard input ends. wine does
   not enforce the sharing, so it also holds the named mutex that the test
   plugin's share check (windows-sharing.c) looks for.
   Exit status: 0 after holding it, 3 when no such device is there (yet),
   1 when the device is there but could not be opened, 2 for bad usage. */
#include <windows.h>
#include <hidsdi.h>
#include <setupapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static void say(const char* what, const wchar_t* path)
{
    char utf8[1024];
    if (!WideCharToMultiByte(CP_UTF8, 0, path, -1, utf8, (int)sizeof utf8, NULL, NULL))
        utf8[0] = '\0';
    printf("%s %s\n", what, utf8);
    fflush(stdout);
}

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        fprintf(stderr, "usage: hold-device VID PID (hexadecimal)\n");
        return 2;
    }
    wchar_t want[32];
    swprintf(want, sizeof want / sizeof want[0], L"vid_%04lx&pid_%04lx",
             strtoul(argv[1], NULL, 16), strtoul(argv[2], NULL, 16));

    GUID hid;
    HidD_GetHidGuid(&hid);
    HDEVINFO set = SetupDiGetClassDevsW(&hid, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return 3;
    int status = 3;
    SP_DEVICE_INTERFACE_DATA item;
    memset(&item, 0, sizeof item);
    item.cbSize = sizeof item;
    for (DWORD i = 0; status == 3 && SetupDiEnumDeviceInterfaces(set, NULL, &hid, i, &item); ++i)
    {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &item, NULL, 0, &size, NULL);
        SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail = malloc(size);
        if (!detail)
            break;
        detail->cbSize = sizeof *detail;
        if (SetupDiGetDeviceInterfaceDetailW(set, &item, detail, size, NULL, NULL))
        {
            wchar_t lower[512];
            wcsncpy(lower, detail->DevicePath, 511);
            lower[511] = L'\0';
            _wcslwr(lower);
            if (wcsstr(lower, want))
            {
                HANDLE h = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
                if (h == INVALID_HANDLE_VALUE)
                {
                    fprintf(stderr, "hold-device: opening failed with error %lu\n", GetLastError());
                    say("not held", detail->DevicePath);
                    status = 1;
                }
                else
                {
                    HANDLE announced = CreateMutexW(NULL, FALSE, L"oxel-wine-e2e-held");
                    say("held", detail->DevicePath);
                    char buffer[64];
                    DWORD got;
                    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, NULL) && got > 0)
                        ;
                    if (announced)
                        CloseHandle(announced);
                    CloseHandle(h);
                    printf("released\n");
                    fflush(stdout);
                    status = 0;
                }
            }
        }
        free(detail);
    }
    SetupDiDestroyDeviceInfoList(set);
    return status;
}
