//go:build tools

// The engine the program carries is Xray-core's own main package, built from the module
// cache at the version go.mod pins; this file only keeps that requirement in go.mod.
package engine

import _ "github.com/xtls/xray-core/main"
