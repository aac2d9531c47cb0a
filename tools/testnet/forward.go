package main

import (
	"fmt"
	"io"
	"net"
	"os"
	"sync"
	"time"
)

// forwarder stands in front of one server engine: what the client sends to the front port
// reaches the server port, every byte both ways is appended to the record file, and it can
// hold each chunk back (delay) or let nothing through at all (drop) as a dead server would.
type forwarder struct {
	kind   string
	front  int
	server int

	mu      sync.Mutex
	record  *os.File
	dropped bool
	delay   time.Duration
	conns   int
	bytes   int64
}

func newForwarder(kind string, front, server int, udp bool, recordPath string) (*forwarder, error) {
	rec, err := os.OpenFile(recordPath, os.O_CREATE|os.O_TRUNC|os.O_WRONLY|os.O_APPEND, 0o600)
	if err != nil {
		return nil, err
	}
	f := &forwarder{kind: kind, front: front, server: server, record: rec}
	if udp {
		return f, f.serveUDP()
	}
	return f, f.serveTCP()
}

func (f *forwarder) stats() map[string]any {
	f.mu.Lock()
	defer f.mu.Unlock()
	return map[string]any{"connections": f.conns, "bytes": f.bytes, "dropped": f.dropped, "delayMs": f.delay.Milliseconds()}
}

func (f *forwarder) setDropped(v bool)        { f.mu.Lock(); f.dropped = v; f.mu.Unlock() }
func (f *forwarder) setDelay(d time.Duration) { f.mu.Lock(); f.delay = d; f.mu.Unlock() }

// pass records a chunk and says whether to send it on, after the delay in force.
func (f *forwarder) pass(b []byte) bool {
	f.mu.Lock()
	dropped, delay := f.dropped, f.delay
	if !dropped {
		f.record.Write(b)
		f.bytes += int64(len(b))
	}
	f.mu.Unlock()
	if dropped {
		return false
	}
	if delay > 0 {
		time.Sleep(delay)
	}
	return true
}

func (f *forwarder) isDropped() bool { f.mu.Lock(); defer f.mu.Unlock(); return f.dropped }

func (f *forwarder) serveTCP() error {
	ln, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", f.front))
	if err != nil {
		return err
	}
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go f.handleTCP(c)
		}
	}()
	return nil
}

func (f *forwarder) handleTCP(c net.Conn) {
	defer c.Close()
	if f.isDropped() {
		// Taken by the kernel, answered by nobody.
		io.Copy(io.Discard, c)
		return
	}
	up, err := net.DialTimeout("tcp", fmt.Sprintf("127.0.0.1:%d", f.server), 5*time.Second)
	if err != nil {
		return
	}
	defer up.Close()
	f.mu.Lock()
	f.conns++
	f.mu.Unlock()
	done := make(chan struct{}, 2)
	copyOne := func(dst, src net.Conn) {
		buf := make([]byte, 64<<10)
		for {
			n, err := src.Read(buf)
			if n > 0 && f.pass(buf[:n]) {
				if _, werr := dst.Write(buf[:n]); werr != nil {
					break
				}
			}
			if err != nil {
				break
			}
		}
		if tc, ok := dst.(*net.TCPConn); ok {
			tc.CloseWrite()
		}
		done <- struct{}{}
	}
	go copyOne(up, c)
	go copyOne(c, up)
	<-done
	<-done
}

func (f *forwarder) serveUDP() error {
	pc, err := net.ListenPacket("udp", fmt.Sprintf("127.0.0.1:%d", f.front))
	if err != nil {
		return err
	}
	serverAddr := &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: f.server}
	var mu sync.Mutex
	sessions := map[string]*net.UDPConn{}
	go func() {
		buf := make([]byte, 65536)
		for {
			n, from, err := pc.ReadFrom(buf)
			if err != nil {
				return
			}
			mu.Lock()
			up := sessions[from.String()]
			if up == nil {
				up, err = net.DialUDP("udp", nil, serverAddr)
				if err != nil {
					mu.Unlock()
					continue
				}
				sessions[from.String()] = up
				f.mu.Lock()
				f.conns++
				f.mu.Unlock()
				go func(up *net.UDPConn, from net.Addr) {
					back := make([]byte, 65536)
					for {
						up.SetReadDeadline(time.Now().Add(2 * time.Minute))
						n, err := up.Read(back)
						if err != nil {
							break
						}
						if f.pass(back[:n]) {
							pc.WriteTo(back[:n], from)
						}
					}
					mu.Lock()
					delete(sessions, from.String())
					mu.Unlock()
					up.Close()
				}(up, from)
			}
			mu.Unlock()
			if f.pass(buf[:n]) {
				up.Write(buf[:n])
			}
		}
	}()
	return nil
}
