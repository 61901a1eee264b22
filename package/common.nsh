; What the installer writes and the uninstallers remove, in one place: names, class ids,
; the folder layout and the registry keys. Each DLL is registered in the registry view of
; its own bitness, since a host sees only its own view.

!include LogicLib.nsh
!include x64.nsh
!include FileFunc.nsh
!include Sections.nsh

!define PRODUCT_NAME "Vorlan Pelvar8"
!define PUBLISHER "Vorlan"
!define PRODUCT_CLSID "{A3F06D19-2C4B-47E8-9B15-6E0D83C7F2A4}"
; The driver list's name: hosts show at most 31 characters of it.
!define SIM_NAME "Vorlan Pelvar8 (simulated)"
; The name earlier packages listed the simulated cards under, cut short in hosts' lists:
; an upgrade or an uninstall takes it away.
!define SIM_FORMER_NAME "Vorlan Pelvar8 (simulated cards)"
!define SIM_CLSID "{25EA6E8B-FCDB-4CB7-8982-9B62ACF071C6}"
; Kept in the 32-bit view on every system: the one list a 32-bit installer reads back.
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vorlan Pelvar8"
; The driver's own settings and the simulated cards' settings: written by users, removed
; only when asked (the uninstallers' /PURGE or their "settings" component).
!define SETTINGS_KEY "Software\Vorlan\PV8RQ2727"
!define SIM_SETTINGS_KEY "Software\Vorlan\Pelvar8 Simulated Cards"
!define VENDOR_KEY "Software\Vorlan"

!macro Plv3Register NAME CLSID DLLPATH
  WriteRegStr HKLM "Software\Classes\CLSID\${CLSID}" "" "${NAME}"
  WriteRegStr HKLM "Software\Classes\CLSID\${CLSID}\InprocServer32" "" "${DLLPATH}"
  WriteRegStr HKLM "Software\Classes\CLSID\${CLSID}\InprocServer32" "ThreadingModel" "Apartment"
  WriteRegStr HKLM "Software\ASIO\${NAME}" "CLSID" "${CLSID}"
  WriteRegStr HKLM "Software\ASIO\${NAME}" "Description" "${NAME}"
!macroend

; The driver list itself goes only when no other driver is left in it.
!macro Plv3Unregister NAME CLSID
  DeleteRegKey HKLM "Software\Classes\CLSID\${CLSID}"
  DeleteRegKey HKLM "Software\ASIO\${NAME}"
  DeleteRegKey /ifempty HKLM "Software\ASIO"
!macroend

; The simulated cards' part, in every view and folder it can have been written to.
; A DLL that a running host still holds goes at the next restart.
!macro Plv3RemoveSimCards ROOT
  SetRegView 32
  DeleteRegKey HKLM "Software\ASIO\${SIM_FORMER_NAME}"
  !insertmacro Plv3Unregister "${SIM_NAME}" "${SIM_CLSID}"
  Delete /REBOOTOK "${ROOT}\win32\Plv3SimCards.dll"
  ${If} ${RunningX64}
    SetRegView 64
    DeleteRegKey HKLM "Software\ASIO\${SIM_FORMER_NAME}"
    !insertmacro Plv3Unregister "${SIM_NAME}" "${SIM_CLSID}"
    Delete /REBOOTOK "${ROOT}\x64\Plv3SimCards.dll"
  ${EndIf}
  SetRegView 32
!macroend

; True (in $R9) when the simulated cards' part is installed: its driver list entry exists,
; under its name or the former one.
!macro Plv3SimCardsInstalled
  SetRegView 32
  ClearErrors
  ReadRegStr $R9 HKLM "Software\ASIO\${SIM_NAME}" "CLSID"
  ${If} ${Errors}
    ClearErrors
    ReadRegStr $R9 HKLM "Software\ASIO\${SIM_FORMER_NAME}" "CLSID"
  ${EndIf}
  ${If} ${Errors}
    StrCpy $R9 0
  ${Else}
    StrCpy $R9 1
  ${EndIf}
!macroend
