; The per-user installer of the Windows program: no administrator rights, the program under
; the user's own programs folder, a Start-menu shortcut and an uninstaller.
; scripts/package passes: VERSION (e.g. 1.0), STAMP (the build stamp), EXE (the program file),
; OUTFILE (the installer to write).
; A 64-bit installer, like the program it installs (Wine without its 32-bit part, as in the
; tests here, starts 64-bit programs only).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "LogicLib.nsh"
!include "WinMessages.nsh"

!define PRODUCT "VELKORA VPN"
!define EXENAME "velkora-vpn.exe"
!define UNINSTKEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VelkoraVPN"
; The program's hidden window that takes the end of the user's session: sent that message,
; the program disconnects, puts the user's proxy back and exits.
!define SESSIONCLASS "VelkoraSessionWindow"

Name "${PRODUCT}"
; Paths are relative to this folder: makensis works from it.
Icon "../../resources/velkora-vpn.ico"
UninstallIcon "../../resources/velkora-vpn.ico"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=1049 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1049 "FileDescription" "${PRODUCT} — установка"
VIAddVersionKey /LANG=1049 "ProductVersion" "${VERSION} (build ${STAMP})"
VIAddVersionKey /LANG=1049 "FileVersion" "${VERSION}.0.0"
VIAddVersionKey /LANG=1049 "CompanyName" "VELKORA"
VIAddVersionKey /LANG=1049 "LegalCopyright" "VELKORA"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

LoadLanguageFile "${NSISDIR}\Contrib\Language files\Russian.nlf"

; Ends a running program the way the end of a session does, and waits until it is gone
; (at most about 15 seconds).
!macro EndRunningProgram un
Function ${un}EndRunningProgram
  FindWindow $0 "${SESSIONCLASS}"
  ${If} $0 == 0
    Return
  ${EndIf}
  DetailPrint "Закрываю работающий ${PRODUCT}…"
  SendMessage $0 ${WM_QUERYENDSESSION} 0 0 /TIMEOUT=5000
  ; The program answers only after it has ended, so this returns when it is gone.
  SendMessage $0 ${WM_ENDSESSION} 1 0 /TIMEOUT=15000
  StrCpy $1 0
  ${Do}
    FindWindow $0 "${SESSIONCLASS}"
    ${If} $0 == 0
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 > 50
      DetailPrint "${PRODUCT} не закрылся"
      ${Break}
    ${EndIf}
    Sleep 300
  ${Loop}
FunctionEnd
!macroend
!insertmacro EndRunningProgram ""
!insertmacro EndRunningProgram "un."

Section "Install"
  SetShellVarContext current
  Call EndRunningProgram
  SetOutPath "$INSTDIR"
  File "/oname=${EXENAME}" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXENAME}" "" "$INSTDIR\${EXENAME}" 0

  WriteRegStr HKCU "${UNINSTKEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTKEY}" "DisplayVersion" "${VERSION} (build ${STAMP})"
  WriteRegStr HKCU "${UNINSTKEY}" "Publisher" "VELKORA"
  WriteRegStr HKCU "${UNINSTKEY}" "DisplayIcon" "$INSTDIR\${EXENAME}"
  WriteRegStr HKCU "${UNINSTKEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTKEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTKEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTKEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTKEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.EndRunningProgram
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\${EXENAME}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; The program's own data folder: the engine it wrote out, its logs and settings. Kept only
  ; while it still holds the user's earlier proxy settings, which the program puts back at its
  ; next start; deleting them would leave the system proxy pointing at the gone engine.
  ${If} ${FileExists} "$LOCALAPPDATA\${PRODUCT}\proxy-before.txt"
    DetailPrint "Папка $LOCALAPPDATA\${PRODUCT} оставлена: в ней прежние настройки прокси"
  ${Else}
    RMDir /r "$LOCALAPPDATA\${PRODUCT}"
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTKEY}"
  ; Started at log-in no more: the program it named is gone.
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "${PRODUCT}"
SectionEnd
