; Korvan's Windows installer, made by scripts/test-windows with makensis:
;
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.0.0.1 -DPACKAGE=<folder holding korvan/>
;            -DICON=res/korvan.ico -DFILES=<files.nsh> -DOUTFILE=<korvan-setup-x86_64.exe>
;            res/windows/korvan-setup.nsi
;
; FILES is written by the script from the portable zip's folder: INSTALL_FILES and
; REMOVE_FILES macros that name every file, so that the uninstaller removes exactly what was
; installed and nothing else that may share the folder.
;
; Installs for the current user without administrator rights (%LOCALAPPDATA%\Programs\Korvan,
; HKCU); run as administrator, for all users (Program Files, HKLM). /CURRENTUSER or /ALLUSERS
; on the command line choose; /S installs silently. The settings Korvan keeps under
; HKCU\Software\应用程序向导生成的本地应用程序\korvan are the user's, and stay on uninstall.

; 64-bit, as Korvan is: it also runs where Windows has no 32-bit layer (Wine without wine32).
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh
!include "${FILES}"

!define PRODUCT "Korvan"
!define PUBLISHER "The Korvan developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvan"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Korvan"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Copyright (c) 2026 ${PUBLISHER}, MIT licence"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\korvan.exe"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${PACKAGE}/korvan/LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the one for a system that asks for neither.
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

LangString GUIDE ${LANG_SIMPCHINESE} "Korvan 使用说明"
LangString GUIDE ${LANG_ENGLISH} "Korvan user's guide"
LangString NOT64 ${LANG_SIMPCHINESE} "Korvan 需要 64 位 Windows。"
LangString NOT64 ${LANG_ENGLISH} "Korvan needs 64-bit Windows."

Var AllUsers

; All users when run as administrator or asked with /ALLUSERS, else the current user;
; /CURRENTUSER keeps an administrator's install to himself.
!macro CHOOSE_SCOPE
    StrCpy $AllUsers 0
    UserInfo::GetAccountType
    Pop $0
    ${If} $0 == "Admin"
        StrCpy $AllUsers 1
    ${EndIf}
    ${GetParameters} $1
    ClearErrors
    ${GetOptions} $1 "/ALLUSERS" $2
    ${IfNot} ${Errors}
        StrCpy $AllUsers 1
    ${EndIf}
    ClearErrors
    ${GetOptions} $1 "/CURRENTUSER" $2
    ${IfNot} ${Errors}
        StrCpy $AllUsers 0
    ${EndIf}
    SetRegView 64
    ${If} $AllUsers == 1
        SetShellVarContext all
    ${Else}
        SetShellVarContext current
    ${EndIf}
!macroend

Function .onInit
    ${IfNot} ${RunningX64}
        MessageBox MB_ICONSTOP "$(NOT64)" /SD IDOK
        Abort
    ${EndIf}
    !insertmacro CHOOSE_SCOPE
    ${If} $AllUsers == 1
        StrCpy $INSTDIR "$PROGRAMFILES64\Korvan"
    ${EndIf}
FunctionEnd

Function un.onInit
    ; The uninstaller knows the scope from where it was installed: all users below Program
    ; Files.
    SetRegView 64
    StrCpy $AllUsers 0
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 == $INSTDIR
        StrCpy $AllUsers 1
        SetShellVarContext all
    ${Else}
        SetShellVarContext current
    ${EndIf}
FunctionEnd

!macro WRITE_UNINSTALL_KEY ROOT
    WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\korvan.exe,0"
    WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD ${ROOT} "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD ${ROOT} "${UNINSTALL_KEY}" "NoRepair" 1
    WriteRegDWORD ${ROOT} "${UNINSTALL_KEY}" "EstimatedSize" $0
!macroend

Section "Korvan"
    SetOutPath "$INSTDIR"
    !insertmacro INSTALL_FILES
    WriteUninstaller "$INSTDIR\uninstall.exe"

    SetOutPath "$INSTDIR"
    CreateShortcut "$SMPROGRAMS\Korvan.lnk" "$INSTDIR\korvan.exe" "" "$INSTDIR\korvan.exe" 0
    CreateShortcut "$SMPROGRAMS\$(GUIDE).lnk" "$INSTDIR\README.txt"

    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    ${If} $AllUsers == 1
        !insertmacro WRITE_UNINSTALL_KEY HKLM
    ${Else}
        !insertmacro WRITE_UNINSTALL_KEY HKCU
    ${EndIf}
SectionEnd

Section "Uninstall"
    ; Both languages' guide entries: the install may have run in the other one.
    Delete "$SMPROGRAMS\Korvan.lnk"
    Delete "$SMPROGRAMS\Korvan 使用说明.lnk"
    Delete "$SMPROGRAMS\Korvan user's guide.lnk"
    !insertmacro REMOVE_FILES
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    ${If} $AllUsers == 1
        DeleteRegKey HKLM "${UNINSTALL_KEY}"
    ${Else}
        DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ${EndIf}
SectionEnd
