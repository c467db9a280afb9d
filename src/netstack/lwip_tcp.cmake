# Mends of lwIP's TCP, made on copies of tcp_out.c, tcp_in.c and tcp.c at
# configure time. Each edit must find lwIP's exact text, or configuring fails:
# a new lwIP needs these reviewed, not silently skipped.
#
# 1. tcp_output walks the whole unacked queue to find its tail on every call,
#    that is on every ACK. With our 4 MiB windows that is thousands of
#    segments, and the walk took most of a sending stack's time. The copy
#    keeps the tail in the pcb's extension slot 0. The tail stays valid while
#    the queue is not empty: only tcp_output appends to it, and every other
#    change removes from the head or empties the queue.
#
# 2. lwIP leaves fast recovery on the first ACK of new data, so a second loss
#    in the same window (the usual case when a queue on the path overflows)
#    waits for the retransmission timeout and restarts from one segment. The
#    copy keeps fast recovery until everything sent before it began is
#    acknowledged and retransmits the next hole on each partial ACK, as
#    NewReno does (RFC 6582). Slot 1 holds that recovery point.
#
# 3. lwIP's receiver sends SACK blocks, but its sender ignores them, so a
#    window with many holes still takes a round trip per hole. The copies
#    hand each incoming block to our scoreboard (port/sack.cpp), tell it when
#    fast recovery begins and when segments leave the unacked queue, and ask
#    it after every ACK to retransmit the holes it shows lost (RFC 6675).
#    While it drives a recovery, NewReno's partial-ACK retransmission stays
#    out of the way. Its retransmissions go out in place, without moving
#    segments between queues, through brisel_tcp_resend appended below.
#
# 4. Congestion avoidance grows the window along CUBIC's curve instead of one
#    segment per round trip, and a fast retransmit keeps 70 % of the window
#    instead of half (port/cubic.cpp).
#
# 5. tcp_output sends new segments only as fast as the pacer allows, and each
#    ACK gives the pacer its round-trip sample (port/pacing.cpp).
#
# 6. A SYN to a listener becomes a connection only within the caps on
#    connections per peer and per stack; beyond them it is answered with a
#    reset (port/admission.cpp).
#
# 7. Each out-of-order segment, once queued and the queue cut to the pcb's
#    limits, is counted towards the bound on all of them (port/ooseq.cpp).
#
# 8. (tcp.c) tcp_alloc takes its pcbs through brisel_tcp_pcb_alloc, which
#    keeps the pool's limit that lwIP ignores with its pools on the heap, so
#    a full pool ends the oldest TIME_WAIT connection as lwIP means it to.
#
# 9. tcp_parseopt reads an option's length byte before it checks that the
#    byte is inside the header, so a header whose last option byte is a kind
#    read one byte past the packet. Past the options the reader returns
#    "end of options", which every case takes as the end.

# One exact replacement in the caller's `text`. Each edit is its own call:
# CMake lists cannot carry C's semicolons.
function(_brisel_lwip_edit old new)
  string(FIND "${text}" "${old}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${from}: lwIP's text changed; review lwip_tcp.cmake")
  endif()
  string(REPLACE "${old}" "${new}" text "${text}")
  set(text "${text}" PARENT_SCOPE)
endfunction()

# Writes only when the text changed, so a reconfigure rebuilds nothing.
function(_brisel_lwip_write to)
  file(WRITE ${to}.new "${text}")
  configure_file(${to}.new ${to} COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${from})
endfunction()

# Writes the edited tcp_out.c, tcp_in.c and tcp.c of lwIP's `core` folder into `out`.
function(brisel_lwip_tcp core out)
  set(from ${core}/tcp_out.c)
  file(READ ${from} text)
  _brisel_lwip_edit(
    "  useg = pcb->unacked;\n  if (useg != NULL) {\n    for (; useg->next != NULL; useg = useg->next);\n  }\n"
    "  useg = pcb->unacked != NULL ? (struct tcp_seg *)pcb->ext_args[0].data : NULL;\n")
  _brisel_lwip_edit(
    "        pcb->unacked = seg;\n        useg = seg;\n"
    "        pcb->unacked = seg;\n        useg = seg;\n        pcb->ext_args[0].data = useg;\n")
  _brisel_lwip_edit(
    "          useg->next = seg;\n          useg = useg->next;\n"
    "          useg->next = seg;\n          useg = useg->next;\n          pcb->ext_args[0].data = useg;\n")
  _brisel_lwip_edit(
    "      tcp_set_flags(pcb, TF_INFR);\n"
    "      tcp_set_flags(pcb, TF_INFR);\n      pcb->ext_args[1].data = (void *)(uintptr_t)pcb->snd_nxt;\n      brisel_sack_enter(pcb);\n")
  _brisel_lwip_edit(
    "  pcb->unacked = seg->next;\n"
    "  pcb->unacked = seg->next;\n  brisel_sack_requeued(pcb);\n")
  _brisel_lwip_edit(
    "  pcb->unacked = NULL;\n"
    "  pcb->unacked = NULL;\n  brisel_sack_requeued(pcb);\n  brisel_cc_timeout(pcb);\n")
  _brisel_lwip_edit(
    "      pcb->ssthresh = LWIP_MIN(pcb->cwnd, pcb->snd_wnd) / 2;\n"
    "      pcb->ssthresh = brisel_cc_loss(pcb);\n")
  _brisel_lwip_edit(
    "  while (seg != NULL &&\n         lwip_ntohl(seg->tcphdr->seqno) - pcb->lastack + seg->len <= wnd) {\n"
    "  while (seg != NULL &&\n         lwip_ntohl(seg->tcphdr->seqno) - pcb->lastack + seg->len <= wnd &&\n         brisel_pace_allow(pcb, lwip_ntohl(seg->tcphdr->seqno), seg->len)) {\n")
  # Karn's rule holds for these too: no round-trip sample from a retransmission.
  string(APPEND text "
err_t
brisel_tcp_resend(struct tcp_pcb *pcb, struct tcp_seg *seg)
{
  struct netif *netif;
  u32_t rttest = pcb->rttest;
  err_t err;

  if (tcp_output_segment_busy(seg)) {
    return ERR_INPROGRESS;
  }
  netif = tcp_route(pcb, &pcb->local_ip, &pcb->remote_ip);
  if (netif == NULL) {
    return ERR_RTE;
  }
  err = tcp_output_segment(seg, pcb, netif);
  if (rttest == 0) {
    pcb->rttest = 0;
  }
  return err;
}
")
  _brisel_lwip_write(${out}/tcp_out.c)

  set(from ${core}/tcp_in.c)
  file(READ ${from} text)
  _brisel_lwip_edit(
    "  u16_t optidx = tcp_optidx++;\n"
    "  u16_t optidx = tcp_optidx++;\n  if (optidx >= tcphdr_optlen) {\n    return LWIP_TCP_OPT_EOL;\n  }\n")
  _brisel_lwip_edit(
    "      if (pcb->flags & TF_INFR) {\n        tcp_clear_flags(pcb, TF_INFR);\n"
    "      u8_t partial_ack = (pcb->flags & TF_INFR) &&\n          TCP_SEQ_LT(ackno, (u32_t)(uintptr_t)pcb->ext_args[1].data);\n      if ((pcb->flags & TF_INFR) && !partial_ack) {\n        tcp_clear_flags(pcb, TF_INFR);\n")
  _brisel_lwip_edit(
    "      if (pcb->state >= ESTABLISHED) {\n        if (pcb->cwnd < pcb->ssthresh) {\n"
    "      if (pcb->state >= ESTABLISHED && !partial_ack) {\n        if (pcb->cwnd < pcb->ssthresh) {\n")
  _brisel_lwip_edit(
    "      if (pcb->unacked == NULL) {\n        pcb->rtime = -1;\n      } else {\n        pcb->rtime = 0;\n      }\n"
    "      if (pcb->unacked == NULL) {\n        pcb->rtime = -1;\n      } else {\n        pcb->rtime = 0;\n      }\n      if (partial_ack && pcb->unacked != NULL && !brisel_sack_recovering(pcb)) {\n        pcb->cwnd = pcb->cwnd > acked ? (tcpwnd_size_t)(pcb->cwnd - acked + pcb->mss) : pcb->mss;\n        tcp_rexmit(pcb);\n      }\n")
  _brisel_lwip_edit(
    "      /* Out of sequence ACK, didn't really ack anything */\n      tcp_send_empty_ack(pcb);\n    }\n"
    "      /* Out of sequence ACK, didn't really ack anything */\n      tcp_send_empty_ack(pcb);\n    }\n    brisel_pace_ack(pcb, (pcb->flags & (TF_INFR | TF_RTO)) != 0);\n    brisel_sack_ack(pcb);\n")
  # Option 5 (RFC 2018): 8 bytes per block, left and right edge.
  _brisel_lwip_edit(
    "#endif /* LWIP_TCP_SACK_OUT */\n        default:\n"
    "#endif /* LWIP_TCP_SACK_OUT */\n        case 5:\n          data = tcp_get_next_optbyte();\n          if (data < 2 || (data - 2) % 8 != 0 || (tcp_optidx - 2 + data) > tcphdr_optlen) {\n            return;\n          }\n          for (data = (u8_t)((data - 2) / 8); data > 0; --data) {\n            u32_t edge[2] = {0, 0};\n            int i;\n            for (i = 0; i < 8; ++i) {\n              edge[i / 4] = (edge[i / 4] << 8) | tcp_get_next_optbyte();\n            }\n            if (flags & TCP_ACK) {\n              brisel_sack_block(pcb, edge[0], edge[1]);\n            }\n          }\n          break;\n        default:\n")
  _brisel_lwip_edit(
    "          TCP_WND_INC(pcb->bytes_acked, acked);\n          if (pcb->bytes_acked >= pcb->cwnd) {\n            pcb->bytes_acked = (tcpwnd_size_t)(pcb->bytes_acked - pcb->cwnd);\n            TCP_WND_INC(pcb->cwnd, pcb->mss);\n          }\n"
    "          brisel_cc_avoid(pcb, acked);\n")
  _brisel_lwip_edit(
    "#endif /* TCP_LISTEN_BACKLOG */\n    npcb = tcp_alloc(pcb->prio);\n"
    "#endif /* TCP_LISTEN_BACKLOG */\n    if (!brisel_tcp_admit(ip_current_dest_addr(), ip_current_src_addr())) {\n      tcp_rst((const struct tcp_pcb *)pcb, ackno, seqno + tcplen, ip_current_dest_addr(),\n              ip_current_src_addr(), tcphdr->dest, tcphdr->src);\n      return;\n    }\n    npcb = tcp_alloc(pcb->prio);\n")
  _brisel_lwip_edit(
    "#endif /* TCP_OOSEQ_BYTES_LIMIT || TCP_OOSEQ_PBUFS_LIMIT */\n#endif /* TCP_QUEUE_OOSEQ */\n"
    "#endif /* TCP_OOSEQ_BYTES_LIMIT || TCP_OOSEQ_PBUFS_LIMIT */\n        brisel_ooseq_queued(pcb, inseg.p);\n#endif /* TCP_QUEUE_OOSEQ */\n")
  _brisel_lwip_write(${out}/tcp_in.c)

  set(from ${core}/tcp.c)
  file(READ ${from} text)
  _brisel_lwip_edit("(struct tcp_pcb *)memp_malloc(MEMP_TCP_PCB)" "brisel_tcp_pcb_alloc()")
  _brisel_lwip_write(${out}/tcp.c)
endfunction()
