package main

import (
	"bytes"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"time"
)

// runSocksUDP sends one datagram to HOST:PORT through a SOCKS5 proxy's UDP relay and prints
// the answer.
func runSocksUDP(args []string) error {
	if len(args) != 3 {
		return errors.New("socks-udp: SOCKS_ADDR HOST:PORT TEXT")
	}
	hostName, portText, err := net.SplitHostPort(args[1])
	if err != nil {
		return err
	}
	port, err := strconv.Atoi(portText)
	if err != nil || port <= 0 || port > 65535 || len(hostName) > 255 {
		return errors.New("socks-udp: bad target")
	}
	c, err := net.DialTimeout("tcp", args[0], 5*time.Second)
	if err != nil {
		return err
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(10 * time.Second))
	reply := make([]byte, 262)
	if _, err := c.Write([]byte{5, 1, 0}); err != nil {
		return err
	}
	if _, err := io.ReadFull(c, reply[:2]); err != nil || reply[1] != 0 {
		return fmt.Errorf("socks-udp: no greeting (%v)", err)
	}
	// UDP ASSOCIATE from any address of ours.
	if _, err := c.Write([]byte{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}); err != nil {
		return err
	}
	if _, err := io.ReadFull(c, reply[:4]); err != nil || reply[1] != 0 {
		return fmt.Errorf("socks-udp: associate refused (%v, %v)", err, reply[:2])
	}
	var relay net.UDPAddr
	switch reply[3] {
	case 1:
		if _, err := io.ReadFull(c, reply[:6]); err != nil {
			return err
		}
		relay = net.UDPAddr{IP: net.IP(append([]byte(nil), reply[:4]...)), Port: int(binary.BigEndian.Uint16(reply[4:6]))}
	case 4:
		if _, err := io.ReadFull(c, reply[:18]); err != nil {
			return err
		}
		relay = net.UDPAddr{IP: net.IP(append([]byte(nil), reply[:16]...)), Port: int(binary.BigEndian.Uint16(reply[16:18]))}
	default:
		return errors.New("socks-udp: the relay's address is a name")
	}
	if relay.IP.IsUnspecified() {
		relay.IP = net.IPv4(127, 0, 0, 1)
	}
	u, err := net.DialUDP("udp", nil, &relay)
	if err != nil {
		return err
	}
	defer u.Close()
	var pkt bytes.Buffer
	pkt.Write([]byte{0, 0, 0})
	if ip := net.ParseIP(hostName); ip != nil && ip.To4() != nil {
		pkt.WriteByte(1)
		pkt.Write(ip.To4())
	} else {
		pkt.WriteByte(3)
		pkt.WriteByte(byte(len(hostName)))
		pkt.WriteString(hostName)
	}
	binary.Write(&pkt, binary.BigEndian, uint16(port))
	pkt.WriteString(args[2])
	buf := make([]byte, 65536)
	// Datagrams may be lost while the tunnel starts: a few tries.
	for try := 0; try < 5; try++ {
		if _, err := u.Write(pkt.Bytes()); err != nil {
			return err
		}
		u.SetReadDeadline(time.Now().Add(2 * time.Second))
		n, err := u.Read(buf)
		if err != nil {
			continue
		}
		body, err := stripSocksHeader(buf[:n])
		if err != nil {
			return err
		}
		fmt.Println(string(body))
		return nil
	}
	return errors.New("socks-udp: no answer")
}

func stripSocksHeader(b []byte) ([]byte, error) {
	if len(b) < 4 {
		return nil, errors.New("socks-udp: short answer")
	}
	i := 4
	switch b[3] {
	case 1:
		i += 4
	case 4:
		i += 16
	case 3:
		if len(b) < 5 {
			return nil, errors.New("socks-udp: short answer")
		}
		i += 1 + int(b[4])
	}
	i += 2
	if len(b) < i {
		return nil, errors.New("socks-udp: short answer")
	}
	return b[i:], nil
}

// runLeaks prints, for each needle, "clean NEEDLE" or "LEAK NEEDLE in FILE", after a line
// with the bytes recorded per kind; it fails when any needle was found or nothing was
// recorded. A needle that is a UUID is looked for as text and as its 16 bytes.
func runLeaks(args []string) error {
	if len(args) < 2 {
		return errors.New("leaks: DIR NEEDLE...")
	}
	dir := args[0]
	records := map[string][]byte{}
	var total int
	var counts []string
	for _, k := range kinds {
		b, err := os.ReadFile(filepath.Join(dir, "record-"+k+".bin"))
		if err != nil {
			return err
		}
		records[k] = b
		total += len(b)
		counts = append(counts, fmt.Sprintf("%s=%d", k, len(b)))
	}
	fmt.Println("recorded bytes:", strings.Join(counts, " "))
	if total == 0 {
		return errors.New("leaks: nothing was recorded, so nothing is shown")
	}
	leaked := false
	for _, needle := range args[1:] {
		forms := [][]byte{[]byte(needle)}
		if raw, err := hex.DecodeString(strings.ReplaceAll(needle, "-", "")); err == nil && len(raw) == 16 && strings.Count(needle, "-") == 4 {
			forms = append(forms, raw)
		}
		hit := ""
		for _, k := range kinds {
			for _, f := range forms {
				if bytes.Contains(records[k], f) {
					hit = k
				}
			}
		}
		if hit != "" {
			leaked = true
			fmt.Printf("LEAK %s in the %s server's traffic\n", needle, hit)
		} else {
			fmt.Printf("clean %s\n", needle)
		}
	}
	if leaked {
		return errors.New("leaks: secrets on the wire")
	}
	return nil
}
