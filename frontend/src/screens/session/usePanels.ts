import { useState } from "react";
import { errorText } from "../../bridge";
import { useRootState, useStore } from "../../state/context";
import type { RoomView } from "./sessionRules";

/**
 * The owner's two panels beside the cards, one open at a time: the room's settings (name and
 * tariff; the tariffs read when it first opens) and its relay server (the servers and their
 * pings read when it first opens). A failed save or move keeps the panel open and reports.
 */
export function usePanels(view: RoomView, onError: (text: string) => void) {
  const store = useStore();
  const { tariffs, nodes, pings } = useRootState().session;
  const [editOpen, setEditOpen] = useState(false);
  const [editName, setEditName] = useState("");
  const [tariffChoice, setTariffChoice] = useState("");
  const [saving, setSaving] = useState(false);
  const [serverOpen, setServerOpen] = useState(false);
  const [changing, setChanging] = useState(false);

  const toggleEdit = () => {
    if (editOpen) return setEditOpen(false);
    setServerOpen(false);
    setEditName(view.name);
    setTariffChoice("");
    setEditOpen(true);
    store.session.loadTariffs();
  };

  const save = async () => {
    if (saving) return;
    setSaving(true);
    try {
      await store.session.updateRoom(editName, view.name, tariffChoice);
      setEditOpen(false);
    } catch (e) {
      onError(errorText(e));
    }
    setSaving(false);
  };

  const toggleServer = () => {
    if (serverOpen) return setServerOpen(false);
    setEditOpen(false);
    setServerOpen(true);
    void store.session.loadNodes();
  };

  const chooseNode = async (nodeID: string) => {
    if (changing) return;
    setChanging(true);
    try {
      await store.session.changeNode(nodeID);
      setServerOpen(false);
    } catch (e) {
      onError(errorText(e));
    }
    setChanging(false);
  };

  return {
    edit: {
      open: editOpen,
      name: editName,
      tariffChoice,
      tariffs,
      saving,
      toggle: toggleEdit,
      setName: setEditName,
      setTariff: setTariffChoice,
      save: () => void save(),
      close: () => setEditOpen(false),
    },
    server: { open: serverOpen, nodes, pings, changing, toggle: toggleServer, choose: (id: string) => void chooseNode(id) },
  };
}
