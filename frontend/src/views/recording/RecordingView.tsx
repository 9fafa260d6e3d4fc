/* eslint-disable */
export default function Pending(_props: any) {
  return <div className="hb-liquid-window" />;
}
