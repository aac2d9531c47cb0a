// The proxy engine that the program carries on both desktops: the v2ray core, run in this
// process, behind the command line and configuration the program hands its engine.
//
//	velkora-engine run -c FILE         run until interrupted or killed
//	velkora-engine run -test -c FILE   check the configuration, print "Configuration OK."
//
// Exit status: 0 on success (-test, or an orderly stop), 2 for a wrong command line,
// 23 when the configuration cannot be read or is refused (the number v2ray uses),
// 1 when the core fails to start (a port already taken, for instance).
package main

import (
	"fmt"
	"os"
	"os/signal"
	"runtime"
	"syscall"

	"v2ray.com/core"
	"v2ray.com/core/infra/conf/serial"
	_ "v2ray.com/core/main/distro/all"
)

const (
	exitUsage  = 2
	exitConfig = 23
	exitStart  = 1
)

type options struct {
	test bool
	file string
}

// parseArgs accepts exactly "run [-test] -c FILE", the flags in either order.
func parseArgs(args []string) (options, bool) {
	var o options
	if len(args) == 0 || args[0] != "run" {
		return o, false
	}
	haveFile := false
	for i := 1; i < len(args); i++ {
		switch {
		case args[i] == "-test" && !o.test:
			o.test = true
		case args[i] == "-c" && i+1 < len(args) && !haveFile:
			o.file = args[i+1]
			haveFile = true
			i++
		default:
			return o, false
		}
	}
	return o, haveFile && o.file != ""
}

func main() {
	opts, ok := parseArgs(os.Args[1:])
	if !ok {
		fmt.Fprintln(os.Stderr, "usage: velkora-engine run [-test] -c CONFIG")
		os.Exit(exitUsage)
	}
	for _, line := range core.VersionStatement() {
		fmt.Println(line)
	}

	text, err := loadConfig(opts.file)
	if err != nil {
		fmt.Println("configuration:", err)
		os.Exit(exitConfig)
	}
	config, err := serial.LoadJSONConfig(bytesReader(text))
	if err != nil {
		fmt.Println("configuration:", err)
		os.Exit(exitConfig)
	}
	server, err := core.New(config)
	if err != nil {
		fmt.Println("configuration:", err)
		os.Exit(exitConfig)
	}
	if opts.test {
		fmt.Println("Configuration OK.")
		os.Exit(0)
	}

	if err := server.Start(); err != nil {
		fmt.Println("failed to start:", err)
		os.Exit(exitStart)
	}
	// What loading left behind is garbage from here on; the engine runs for hours.
	runtime.GC()

	stop := make(chan os.Signal, 1)
	signal.Notify(stop, os.Interrupt, syscall.SIGTERM)
	<-stop
	server.Close()
}
